// The host's project and file commands that the web client asks for: open a
// file in the host's editor, open or create a project, and ask whether a
// path is the host's current project, one it knows, or new to it. Every
// outcome, failures included, is folded into a plain value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "server/host/host_handles.hpp"

namespace zel::server::host {

// "sidebar.file.open" with `params` ({"path", "line", "column"} as the web
// client gave them) and, when the focused window's report names its client
// and host, "target" {"clientId", "hostId"}; whether the host accepted it.
boost::asio::awaitable<bool> emit_agent_open(Handles host, Json params);

// "sidebar.project.open" for the request's "path"; on success the project
// root moves to the project the host names. {"ok", "path", "result" | "error"}.
boost::asio::awaitable<Json> ze2_project_open(Handles host, Json params);
// "sidebar.project.create" with "adoptExisting" and "open" (both true unless
// given as booleans); the root moves only when the project was opened.
boost::asio::awaitable<Json> ze2_project_create(Handles host, Json params);
// What the client should offer for the request's "path": "current",
// "switch", "create" or "disabled" (see the status object's members).
boost::asio::awaitable<Json> ze2_project_status(Handles host, Json params);

// The status when the host cannot be asked.
Json ze2_project_status_unavailable(std::string_view target_path, const std::optional<std::string>& current_root,
                                    std::string_view reason);
// The project path a host result names: "resolved_path", "path",
// "project"."path", then the same in "data"; arrays element by element.
std::optional<std::string> sidebar_project_result_path(const Json& value);
// Equal once trimmed and without trailing "/" (a lone "/" stays).
bool same_logical_path(std::string_view a, std::string_view b);

}  // namespace zel::server::host
