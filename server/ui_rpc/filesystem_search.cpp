/*
 * Searches for files and folders whose paths match a case-insensitive regex. search_files reads
 * the query, pattern and limit, then checks the root on the blocking pool. It asks git, under its
 * own timer, for the work tree's top and uses that as the search root. It then streams `rg
 * --files` into a SearchCollector, which tests each path and, once each, its ancestor folders. If
 * rg fails, the collector is emptied and a recursive walk on the blocking pool refills it. Each
 * search has a SearchStop that holds its children, and a process-wide table keyed by client socket
 * makes a disconnect stop that client's running searches.
 */
#include "server/ui_rpc/filesystem_search.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/async.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "server/ui_rpc/project_start.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// git's answer is one path; more is not read.
constexpr std::size_t kGitOutputLimit = 64 * 1024;
// The answer of a search whose client left; nobody reads it.
constexpr std::string_view kSearchGivenUp = "the client left before the search finished";

// --- The fallback walk ---------------------------------------------------------

struct FileId {
    // Device and inode together identify a folder whatever path reached it, so a link leading back
    // up the tree is recognised.
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

// One fallback walk: `list` gathers paths relative to `base`, and the walk ends once `cap` paths
// are gathered, the stop flag is set or the deadline passes. `base` and `stop` are references and
// must outlive the walk.
struct Walk {
    const std::string& base;
    std::size_t cap;
    const std::atomic<bool>& stop;
    Clock::time_point deadline;
    std::vector<std::string> list{};
    // The folders from the base down to the one being walked.
    std::vector<FileId> path{};

    bool done() const { return list.size() >= cap || stop.load(std::memory_order_relaxed) || Clock::now() >= deadline; }
};

// The names in a folder. They are read whole and the folder closed before
// any is walked, so a deep tree holds no descriptor per level.
Result<std::vector<std::string>> folder_names(const std::string& dir) {
    UniqueDir handle(::opendir(dir.c_str()));
    if (!handle) return fail(Error::from_errno(errno));
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error; clearing errno first tells the two
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (!entry) {
            if (errno != 0) return fail(Error::from_errno(errno));
            return names;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

Result<> walk_folder(Walk& walk, const std::string& dir) {
    // Checked before opening the folder, so a finished walk opens no further directories.
    if (walk.done()) return {};
    auto names = folder_names(dir);
    if (!names) return fail(std::move(names.error()));
    for (const auto& name : *names) {
        if (name == ".git") continue;
        std::string path = join_path(dir, name);
        struct stat st {};
        // stat follows links, so a link to a file is listed and a link to a folder is walked;
        // vanished entries and broken links are skipped.
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            // E.g. base "/home/u" and path "/home/u/src/a.c": removing the base leaves "/src/a.c",
            // and stripping slashes gives "src/a.c".
            std::string_view relative(path);
            relative.remove_prefix(walk.base.size());
            while (relative.starts_with('/')) relative.remove_prefix(1);
            walk.list.emplace_back(relative);
        } else if (S_ISDIR(st.st_mode)) {
            // Only folders on the chain from the base down are compared, so a link cycle is cut
            // while the same folder reached on another branch is walked again.
            const FileId id{st.st_dev, st.st_ino};
            if (std::find(walk.path.begin(), walk.path.end(), id) != walk.path.end()) continue;
            walk.path.push_back(id);
            auto inner = walk_folder(walk, path);
            walk.path.pop_back();
            // A subfolder that cannot be read ends the whole walk with its error.
            if (!inner) return inner;
        }
        // Checked after every entry, so the cap, the stop flag and the deadline cut a large folder
        // short.
        if (walk.done()) break;
    }
    return {};
}

// --- Children ----------------------------------------------------------------------

process::Command child_command(std::string program, std::vector<std::string> args) {
    process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    // Only stdout is piped; with stdin and stderr on null, a child never waits for input or stalls
    // on an unread stderr pipe.
    command.in = process::Stdio::null;
    command.out = process::Stdio::pipe;
    command.err = process::Stdio::null;
    // Whatever the child starts goes with it when it is killed.
    command.own_group = true;
    return command;
}

// Kills a child of the search when its coroutine ends, however it ends (a
// time limit's cancellation included). The search's stop holds a handle of
// its own, so letting ours go would not. A reaped child is left alone.
class KillOnExit {
public:
    // Holds a reference: each coroutine declares the guard after its `child`, so the guard is
    // destroyed, and kills, before the Child goes.
    explicit KillOnExit(const process::Child& child) : child_(child) {}
    KillOnExit(const KillOnExit&) = delete;
    KillOnExit& operator=(const KillOnExit&) = delete;
    ~KillOnExit() { (void)child_.kill_group(SIGKILL); }

private:
    const process::Child& child_;
};

// The top of the work tree holding `root`, as git prints it; nothing when
// git cannot tell (no repository, no git).
asio::awaitable<std::optional<std::string>> git_top_level(std::string root, SearchStop& stop) {
    auto ex = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(child_command("git", {"-C", root, "rev-parse", "--show-toplevel"}));
    if (!child) co_return std::nullopt;
    // Adopted before the first await, so a client leaving kills git even while this coroutine is
    // suspended.
    stop.adopt(*child);
    KillOnExit guard(*child);
    auto out = child->take_stdout(ex);
    if (!out) co_return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        auto [ec, n] = co_await out->async_read_some(asio::buffer(buffer), use_tuple);
        // Bytes beyond kGitOutputLimit are dropped, but reading goes on to EOF so that git is
        // never blocked on a full pipe.
        if (text.size() < kGitOutputLimit) text.append(buffer.data(), std::min(n, kGitOutputLimit - text.size()));
        if (ec == asio::error::eof) break;
        if (ec) co_return std::nullopt;
    }
    auto status = co_await child->wait();
    // A failed wait or a nonzero exit (not a repository) yields nothing, and the caller keeps its
    // own root.
    if (!status || !status->success()) co_return std::nullopt;
    const auto top = text::trim_white_space(text);
    if (top.empty()) co_return std::nullopt;
    co_return std::string(top);
}

enum class ListEnd {
    complete,   // rg listed everything and exited 0
    full,       // the limit was reached; rg was stopped
    failed,     // rg could not start or exited otherwise
    timed_out,  // the time limit passed first
};

// Feeds one line of rg's list to the collector; true once it is full.
bool take_line(SearchCollector& collector, std::string_view line) {
    const auto path = text::trim_white_space(line);
    return !path.empty() && collector.add(path);
}

// Streams `rg --files` run in `root` into the collector as it prints. At the
// limit rg is killed and reaped at once; the rest of its list is not wanted.
asio::awaitable<ListEnd> stream_rg(std::string root, SearchCollector& collector, SearchStop& stop) {
    auto ex = co_await asio::this_coro::executor;
    // rg also applies its default ignore and hidden-file rules, so what those exclude is never
    // offered to the collector.
    auto command = child_command("rg", {"--files", "--glob", "!.git/*"});
    // Run in `root`, so rg prints paths relative to it, which the collector joins back onto its
    // root.
    command.cwd = root;
    auto child = process::Child::spawn(command);
    if (!child) co_return ListEnd::failed;
    stop.adopt(*child);
    KillOnExit guard(*child);
    auto out = child->take_stdout(ex);
    if (!out) co_return ListEnd::failed;

    std::string pending;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto [ec, n] = co_await out->async_read_some(asio::buffer(buffer), use_tuple);
        // Bytes that arrive with an error are appended before `ec` is checked. `pending` carries a
        // partial line across reads: "a/b\nc/" then "d\n" yield "a/b" and then "c/d".
        pending.append(buffer.data(), n);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            // Once the collector is full, rg's group is killed and awaited at once so the child is
            // reaped before returning.
            if (take_line(collector, std::string_view(pending).substr(start, end - start))) {
                (void)child->kill_group(SIGKILL);
                (void)co_await child->wait();
                co_return ListEnd::full;
            }
        }
        // Consumed lines are dropped; only the unfinished tail is kept.
        pending.erase(0, start);
        if (ec == asio::error::eof) break;
        if (ec) co_return ListEnd::failed;
    }
    // A last line without a newline is fed here, and filling the collector with it outweighs rg's
    // exit status.
    const bool filled = take_line(collector, pending);
    auto status = co_await child->wait();
    if (filled) co_return ListEnd::full;
    // A failed wait or a nonzero exit counts as failed, which sends the caller to the walk.
    co_return status && status->success() ? ListEnd::complete : ListEnd::failed;
}

// The root to search, made absolute, when it is an existing folder.
std::expected<std::string, RpcError> checked_root(std::optional<std::string> requested,
                                                  const std::string& default_root) {
    auto root = logical_absolute_path(requested, default_root);
    if (!root) return std::unexpected(internal_rpc_error(root.error()));
    struct stat st {};
    // Only ENOENT is reported as not found; any other stat failure, e.g. EACCES, becomes an
    // internal error.
    if (::stat(root->c_str(), &st) != 0) {
        if (errno == ENOENT) return std::unexpected(rpc_error(not_found_code, std::string(kRootNotFound)));
        return std::unexpected(internal_rpc_error(Error::from_errno(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(rpc_error(jsonrpc::invalid_params_code, std::string(kRootNotDirectory)));
    return root->string();
}

// The searches running for each client socket, so that its leaving stops
// them. A socket's entry stays, empty, until it leaves, so that its leave
// handler is registered once however many searches it makes.
struct ClientSearchTable {
    // Guards by_socket, which search coroutines and disconnect handlers both touch.
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::weak_ptr<SearchStop>>> by_socket;
};

ClientSearchTable& client_searches() {
    // A function-local static: initialised once on first use, and kept for the life of the
    // process.
    static ClientSearchTable table;
    return table;
}

// The namespace is part of the key, so equal ids in two namespaces stay apart.
std::string socket_key(const sio::Socket& socket) { return socket.nsp() + "#" + socket.id(); }

// The entry is taken out under the lock, but stop() runs after the lock is released. The table
// lock is therefore never held while a SearchStop takes its own mutex and kills children.
void stop_client_searches(const std::string& key) {
    std::vector<std::weak_ptr<SearchStop>> searches;
    {
        auto& table = client_searches();
        std::lock_guard lock(table.mutex);
        auto it = table.by_socket.find(key);
        if (it == table.by_socket.end()) return;
        searches = std::move(it->second);
        table.by_socket.erase(it);
    }
    for (const auto& search : searches)
        if (auto running = search.lock()) running->stop();
}

asio::awaitable<void> on_client_left(std::string key) {
    stop_client_searches(key);
    co_return;
}

// One search's place among its client's, for the search's lifetime.
class ClientSearch {
public:
    ClientSearch(const sio::Socket& socket, std::shared_ptr<SearchStop> stop) : key_(socket_key(socket)), stop_(stop) {
        bool first = false;
        {
            auto& table = client_searches();
            std::lock_guard lock(table.mutex);
            // try_emplace adds an empty list only for a new socket, and `inserted` marks this as
            // the socket's first search, so the disconnect handler is registered once per socket.
            auto [it, inserted] = table.by_socket.try_emplace(key_);
            it->second.push_back(stop);
            first = inserted;
        }
        if (first)
            socket.on_disconnect([key = key_](sio::Socket, sio::DisconnectReason) { return on_client_left(key); });
        // A socket that left already runs no handler: its entry goes now.
        if (!socket.connected()) stop_client_searches(key_);
    }
    ClientSearch(const ClientSearch&) = delete;
    ClientSearch& operator=(const ClientSearch&) = delete;
    // Removes this search's stop and any expired ones. The socket's entry stays even when empty,
    // so a later search on the same socket registers no second handler. Nothing is done if a
    // disconnect already erased the entry.
    ~ClientSearch() {
        auto& table = client_searches();
        std::lock_guard lock(table.mutex);
        auto it = table.by_socket.find(key_);
        if (it == table.by_socket.end()) return;
        std::erase_if(it->second, [&](const std::weak_ptr<SearchStop>& search) {
            auto running = search.lock();
            return !running || running == stop_;
        });
    }

private:
    std::string key_;
    std::shared_ptr<SearchStop> stop_;
};

}  // namespace

void SearchStop::stop() {
    // The flag is set before the lock and adopt reads it under the lock. Either adopt sees it and
    // kills the child, or the child is already in children_ when this loop runs, so no child is
    // missed.
    stopped_.store(true);
    std::lock_guard lock(mutex_);
    for (const auto& child : children_) (void)child.kill_group(SIGKILL);
}

void SearchStop::adopt(const process::Child& child) {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) {
        (void)child.kill_group(SIGKILL);
        return;
    }
    children_.push_back(child);
}

std::expected<SearchPattern, jsonrpc::RpcError> compile_search_pattern(std::string_view query) {
    re2::RE2::Options options;
    options.set_case_sensitive(false);
    // A bad pattern is the client's, answered to it; not for our log.
    options.set_log_errors(false);
    // The compiled pattern is held by a shared pointer to const.
    auto pattern = std::make_shared<const re2::RE2>(re2::StringPiece(query.data(), query.size()), options);
    if (!pattern->ok())
        return std::unexpected(rpc_error(jsonrpc::invalid_params_code, "Invalid regex: " + pattern->error()));
    return pattern;
}

std::size_t search_limit(const nlohmann::json& params) {
    auto it = params.find("limit");
    if (it == params.end()) return kDefaultSearchLimit;
    std::uint64_t limit = 0;
    // Non-negative integers are kept unsigned by the parsers; a negative one
    // is signed and a fraction a float, neither of which counts.
    if (it->is_number_unsigned())
        limit = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        limit = static_cast<std::uint64_t>(it->get<std::int64_t>());
    else
        return kDefaultSearchLimit;
    // E.g. 0 gives 1, a value above kMaxSearchLimit gives kMaxSearchLimit, and -5 or 2.5 gave
    // kDefaultSearchLimit above. The cast is exact after the clamp.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, kMaxSearchLimit));
}

SearchCollector::SearchCollector(SearchPattern pattern, std::string root, std::size_t limit)
    : pattern_(std::move(pattern)), root_(std::move(root)), limit_(std::max<std::size_t>(limit, 1)) {}

bool SearchCollector::matches(const std::string& relative_text, const std::string& absolute_text) const {
    // PartialMatch finds the pattern anywhere, so "src" matches "a/src/b.c". Trying the absolute
    // form as well means a query matching part of the root matches every path under it.
    return re2::RE2::PartialMatch(relative_text, *pattern_) || re2::RE2::PartialMatch(absolute_text, *pattern_);
}

bool SearchCollector::push(std::string absolute, std::string text, const char* type) {
    // A text already added is not added again; full() is still returned so the caller learns
    // whether the limit is reached.
    if (added_.contains(text)) return full();
    added_.insert(text);
    FilesystemItem item;
    auto name = last_component(text);
    // With no last component, e.g. a path ending in "..", the whole text is the name.
    item.name = name ? std::string(*name) : text;
    item.path = std::move(text);
    item.type = type;
    items_.push_back(std::move(item));
    // Kept at the same index as its item: the unconverted bytes are what finish() passes to lstat,
    // since the lossy text may not name the file.
    raw_paths_.push_back(std::move(absolute));
    return full();
}

bool SearchCollector::add(std::string_view relative) {
    if (full()) return true;
    std::string absolute = join_path(root_, relative);
    std::string absolute_text = text::lossy_utf8(absolute);
    if (matches(text::lossy_utf8(relative), absolute_text) &&
        push(std::move(absolute), std::move(absolute_text), "file"))
        return true;
    // The folders, whether or not the file matched.
    for (auto dir = parent_path_text(relative); dir; dir = parent_path_text(*dir)) {
        if (dir->empty() || *dir == ".") continue;
        // A folder tested before had everything above it tested then, so the climb stops at the
        // first repeat.
        if (!tested_dirs_.insert(*dir).second) break;
        std::string dir_path = join_path(root_, *dir);
        std::string dir_text = text::lossy_utf8(dir_path);
        if (matches(text::lossy_utf8(*dir), dir_text) && push(std::move(dir_path), std::move(dir_text), "directory"))
            return true;
    }
    return false;
}

void SearchCollector::clear() {
    // All four sets are emptied, since leftover added_ or tested_dirs_ entries would suppress the
    // walk's own results.
    items_.clear();
    raw_paths_.clear();
    added_.clear();
    tested_dirs_.clear();
}

std::vector<FilesystemItem> SearchCollector::finish() && {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        struct stat own {};
        // lstat does not follow links, so is_symlink marks a link entry while its type stays the
        // one recorded when it was added.
        items_[i].is_symlink = ::lstat(raw_paths_[i].c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    }
    sort_items(items_);
    return std::move(items_);
}

Result<std::vector<std::string>> walk_files(const std::string& base, std::size_t cap, const std::atomic<bool>& stop,
                                            Clock::time_point deadline) {
    Walk walk{base, cap, stop, deadline};
    struct stat st {};
    // Seeds the base's own id so that a link back to the base is not walked again; if stat fails,
    // the walk goes on without it.
    if (::stat(base.c_str(), &st) == 0) walk.path.push_back({st.st_dev, st.st_ino});
    auto walked = walk_folder(walk, base);
    if (!walked) return fail(std::move(walked.error()));
    return std::move(walk.list);
}

asio::awaitable<std::expected<nlohmann::json, jsonrpc::RpcError>> search_files(std::string default_root,
                                                                              const nlohmann::json& params,
                                                                              std::shared_ptr<SearchStop> stop) {
    using Out = std::expected<nlohmann::json, jsonrpc::RpcError>;
    const auto given_up = [] { return Out(std::unexpect, internal_rpc_error(kSearchGivenUp)); };
    auto query = json::usable_text(params, "query");
    // A missing or unusable query is a successful empty reply with a null root, not an error.
    if (!query) {
        Json empty{{"ok", true}, {"root", nullptr}, {"items", Json::array()}, {"transport", "rpc"}};
        co_return empty;
    }
    auto pattern = compile_search_pattern(*query);
    if (!pattern) co_return std::unexpected(std::move(pattern.error()));
    const std::size_t limit = search_limit(params);

    std::optional<std::string> requested;
    if (auto it = params.find("root"); it != params.end() && it->is_string()) requested = it->get<std::string>();
    auto check = [requested = std::move(requested), default_root = std::move(default_root)] {
        return checked_root(requested, default_root);
    };
    auto root = co_await run_blocking(std::move(check));
    if (!root) co_return Out(std::unexpect, std::move(root.error()));
    // Checked after each await, since a client may leave while the search is suspended.
    if (stop->stopped()) co_return given_up();

    auto ex = co_await asio::this_coro::executor;
    // Fixed before the git step, so the time git takes counts against the whole limit.
    const auto deadline = Clock::now() + kSearchTimeLimit;
    std::string search_root = *root;
    {
        asio::steady_timer limit_timer(ex, kGitTopLevelTimeLimit);
        auto top_level = git_top_level(*root, *stop);
        // The `||` operator cancels whichever side loses. If the timer wins, the git coroutine is
        // cancelled and its guard kills git; index 0 means git finished first.
        auto found = co_await (std::move(top_level) || limit_timer.async_wait(use_tuple));
        // E.g. root "/repo/src" inside a work tree at "/repo" widens the search to "/repo".
        if (found.index() == 0 && std::get<0>(found)) search_root = std::move(*std::get<0>(found));
    }
    if (stop->stopped()) co_return given_up();

    SearchCollector collector(std::move(*pattern), search_root, limit);
    ListEnd end;
    {
        asio::steady_timer limit_timer(ex, deadline);
        auto listing = stream_rg(search_root, collector, *stop);
        auto listed = co_await (std::move(listing) || limit_timer.async_wait(use_tuple));
        // If the timer wins, stream_rg is cancelled and its guard kills rg, but the collector
        // keeps what rg had already printed.
        end = listed.index() == 0 ? std::get<0>(listed) : ListEnd::timed_out;
    }
    if (stop->stopped()) co_return given_up();
    // Only a failed rg leads to the walk; a timed-out one keeps its partial results.
    if (end == ListEnd::failed) {
        // rg's partial list is given up for the walk's whole one.
        collector.clear();
        // The walk gathers files before any matching, so it may take kWalkFilesPerResult paths per
        // allowed result. The copied `stop` keeps the SearchStop alive while the job runs on the
        // pool.
        auto walk = [search_root, cap = kWalkFilesPerResult * limit, stop,
                     deadline]() -> std::expected<std::vector<std::string>, RpcError> {
            auto listed = walk_files(search_root, cap, stop->flag(), deadline);
            if (!listed) return std::unexpected(internal_rpc_error(listed.error()));
            return std::move(*listed);
        };
        auto files = co_await run_blocking(std::move(walk));
        if (!files) co_return Out(std::unexpect, std::move(files.error()));
        if (stop->stopped()) co_return given_up();
        for (const auto& relative : *files)
            if (collector.add(relative)) break;
    }
    // A timed-out search is logged but still replies with what it found.
    if (end == ListEnd::timed_out)
        log::warn(kUiRpcLog, "filesystem search stopped at its time limit",
                  {{"seconds", std::to_string(kSearchTimeLimit.count())}});

    // Run on the blocking pool because finish() calls lstat on every result.
    auto finish = [collector = std::move(collector)]() mutable -> std::expected<std::vector<FilesystemItem>, RpcError> {
        return std::move(collector).finish();
    };
    auto items = co_await run_blocking(std::move(finish));
    if (!items) co_return Out(std::unexpect, std::move(items.error()));
    Json reply{{"ok", true}, {"root", text::lossy_utf8(search_root)}, {"transport", "rpc"}};
    reply["items"] = to_json(std::move(*items));
    co_return reply;
}

asio::awaitable<rpc::Outcome> filesystem_search(const UiRpcHandles& handles, rpc::Call& call) {
    auto stop = std::make_shared<SearchStop>();
    // Registered before the search starts; its destructor removes this search's entry once the
    // search ends, however it ends.
    ClientSearch place(call.socket, stop);
    auto outcome = co_await search_files(text::lossy_utf8(handles.config.roots.config_dir.native()),
                                         call.request.params, stop);
    // A given-up search still returns its outcome, though no client reads it.
    if (stop->stopped()) log::debug(kUiRpcLog, "filesystem search given up: its client left");
    co_return outcome;
}

}  // namespace zel::server::ui_rpc
