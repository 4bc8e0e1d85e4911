// An extension's web files, served from its "static" and "ui" folders, and
// the confined open that every read of a file below an extension's directory
// uses (assets, settings schemas): no parent components, no NUL, and no
// symbolic link below the extension's directory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "net/http.hpp"
#include "server/extensions/extension_registry.hpp"

namespace zel::server::extension_assets {

// The components of a requested path: trimmed of white space and leading
// "/", split on "/", "." components dropped, each component trimmed.
// Nothing when the path is empty or has a "..", a blank component or a NUL.
std::optional<std::vector<std::string>> path_components(std::string_view requested);

// Opens `components` below `directory` (which may itself be reached through
// links) without following a link at any component, and only when the last
// one is a regular file.
Result<UniqueFd> open_confined(const std::filesystem::path& directory, const std::vector<std::string>& components);

// Reads the whole of an open file.
Result<std::string> read_all(int fd);

// The asset content type for a file name, by its extension, compared exactly.
std::string_view content_type(std::string_view file_name);

// GET /api/extensions/{extension_id}/assets/{*asset_path}: the file, or a
// bare 404 for every refusal.
boost::asio::awaitable<net::Response> extension_asset(ExtensionRegistry registry, std::string extension_id,
                                                      std::string asset_path);

}  // namespace zel::server::extension_assets
