// "filesystem.search" on "/rpc/ui": files and folders whose paths match a
// regular expression, under a root widened to its git work tree.
//
// The file list comes from `rg --files` (which knows the ignore files), read
// from its pipe as it prints, so a search that fills its limit early stops
// rg at once; when rg cannot run, a walk of our own on the blocking pool
// stands in. Only names are read, never contents. rg and git are children of
// the request's task: when the limit is reached, the time runs out or the
// request is cancelled, they are killed and reaped. When the client leaves
// (the server's stop ends every client) they are killed on the spot, from
// the leaving itself, since the server may be gone before the search's own
// task would run again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "server/rpc/rpc.hpp"
#include "server/ui_rpc/filesystem_methods.hpp"

namespace re2 {
class RE2;
}

namespace zel::server::ui_rpc {

struct UiRpcHandles;

inline constexpr std::size_t kDefaultSearchLimit = 200;
inline constexpr std::size_t kMaxSearchLimit = 1000;
// The fallback walk lists at most this many files per result asked for.
inline constexpr std::size_t kWalkFilesPerResult = 8;
// How long finding the work tree may take before the root is used as it is.
inline constexpr std::chrono::seconds kGitTopLevelTimeLimit{10};
// How long a whole search may list files; it then answers with what it has
// found, as when it reaches its limit.
inline constexpr std::chrono::seconds kSearchTimeLimit{60};

inline constexpr std::string_view kRootNotFound = "Root not found";
inline constexpr std::string_view kRootNotDirectory = "Root is not a directory";

using SearchPattern = std::shared_ptr<const re2::RE2>;

// Ends a search from outside its task. Any thread may stop it: its children
// are killed at once and its walk ends; the search then gives up.
class SearchStop {
public:
    void stop();
    bool stopped() const { return stopped_.load(); }
    const std::atomic<bool>& flag() const { return stopped_; }
    // Keeps a child of the search for `stop`; kills it now when the search
    // is stopped already.
    void adopt(const process::Child& child);

private:
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::vector<process::Child> children_;
};

// The query as a case-insensitive UTF-8 expression, or -32602
// "Invalid regex: {RE2's description}".
std::expected<SearchPattern, jsonrpc::RpcError> compile_search_pattern(std::string_view query);

// "limit" when it is a non-negative JSON integer, within 1 to 1000; 200
// for anything else.
std::size_t search_limit(const nlohmann::json& params);

// The results of one search as its file list goes by: each file that
// matches, then its folders nearest first that match, each path once, up to
// the limit. A path matches when the pattern is found in its text relative
// to the root or in its absolute text.
class SearchCollector {
public:
    SearchCollector(SearchPattern pattern, std::string root, std::size_t limit);

    // Takes one path of the file list (relative to the root, raw bytes);
    // true once the limit is reached: nothing more is taken then.
    bool add(std::string_view relative);
    bool full() const { return items_.size() >= limit_; }
    // Forgets what was collected (the list it came from is given up).
    void clear();
    // The items with their link flags read, sorted. Blocking (one lstat per
    // item).
    std::vector<FilesystemItem> finish() &&;

private:
    bool matches(const std::string& relative_text, const std::string& absolute_text) const;
    // Adds the path unless its text was added before; true when it is full.
    bool push(std::string absolute, std::string text, const char* type);

    SearchPattern pattern_;
    std::string root_;
    std::size_t limit_;
    std::vector<FilesystemItem> items_;
    // The raw path of each item, for its link flag.
    std::vector<std::string> raw_paths_;
    std::unordered_set<std::string> added_;
    // Folders tested already. Their own folders were tested with them, so a
    // path's folders are tested only up to the first one seen before.
    std::unordered_set<std::string> tested_dirs_;
};

// The regular files under `base`, depth first in directory order, as paths
// relative to it: ".git" entries are skipped, links are followed, entries
// whose metadata cannot be read are skipped. A folder already on the path
// being walked (a link loop) is not entered again. Stops once `cap` files
// are listed, `stop` is set or `deadline` passes. An unreadable folder or
// entry fails the walk. Blocking.
Result<std::vector<std::string>> walk_files(const std::string& base, std::size_t cap, const std::atomic<bool>& stop,
                                            std::chrono::steady_clock::time_point deadline);

// The search of `params` with `default_root` when they name none, on the
// caller's executor, until `stop` is stopped.
boost::asio::awaitable<std::expected<nlohmann::json, jsonrpc::RpcError>> search_files(
    std::string default_root, const nlohmann::json& params, std::shared_ptr<SearchStop> stop);

// The method: `search_files` under the configuration folder, stopped when
// the requesting client leaves.
boost::asio::awaitable<rpc::Outcome> filesystem_search(const UiRpcHandles& handles, rpc::Call& call);

}  // namespace zel::server::ui_rpc
