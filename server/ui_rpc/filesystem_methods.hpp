// The file browser's methods on "/rpc/ui": "filesystem.home",
// "filesystem.list" and "filesystem.search" (filesystem_search.hpp). They
// only read the disk, keep nothing between requests and notify no one.
// Listing and searching may look anywhere on the disk: the client is the
// local user picking a folder or a file, so no root confines them.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "server/ui_rpc/project_start.hpp"

namespace zel::server::ui_rpc {

inline constexpr std::string_view kPathNotFound = "Path not found";
inline constexpr std::string_view kPathNotDirectory = "Path is not a directory";

// One entry of a listing or a search result. Texts are lossy UTF-8.
struct FilesystemItem {
    std::string name;
    std::string path;
    // "directory", "file", "symlink" or "other".
    std::string type;
    // The entry itself is a symbolic link.
    bool is_symlink = false;
};

nlohmann::json to_json(FilesystemItem item);
nlohmann::json to_json(std::vector<FilesystemItem> items);

// Directories first, then by name lower-cased (full Unicode, as a person
// reading the list expects: "b" before "C", "é" beside "É"), compared byte
// by byte; ties keep the order found.
void sort_items(std::vector<FilesystemItem>& items);

// `text` lower-cased by the Unicode rules, final sigma included.
std::string unicode_lower(std::string_view text);

// The text of the path's parent, nothing for "/" (trailing "/" and "."
// components do not count as components).
std::optional<std::string> parent_path_text(std::string_view path);
// The path's last component ("." and trailing "/" skipped), nothing when it
// has none or ends in "..".
std::optional<std::string_view> last_component(std::string_view path);

// {"ok", "home": HOME lossily or ".", "transport"}; never fails.
nlohmann::json filesystem_home(const EnvLookup& env = process_env);

// Lists the directory named by "path" ("~" by default). Blocking.
std::expected<nlohmann::json, jsonrpc::RpcError> filesystem_list_sync(const nlohmann::json& params,
                                                                      const PathContext& context = {});

}  // namespace zel::server::ui_rpc
