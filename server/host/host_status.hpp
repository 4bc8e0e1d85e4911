// What the server knows of the host's UI (its project root and how it shows
// the server) with the server's own view selection, pushed to the web
// clients as "hostUi.updated", and the re-check that asks the host for its
// working directory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "server/host/host_handles.hpp"
#include "sio/client.hpp"

namespace zel::server::host {

// {"ok", "host_ui": {...}, "active_view", the three active conversation
// keys, "transport": "rpc"}.
Json host_ui_response(const HostHandles& host);

// "hostUi.updated" with `host_ui_response` to every socket of "/rpc/ui";
// nothing when that namespace (or the server) is gone. Never fails.
void emit_host_ui_updated(const HostHandles& host);

// Records `cwd` (trimmed; blank clears it) as the host's project root, turns
// IDE mode on, and tells the web clients, whether or not the root changed.
Result<> update_project_root(const HostHandles& host, std::string_view cwd);

// The working directory a host answer names: "cwd" when it is a string not
// blank (trimmed), else the same search in "data"; an array is searched
// element by element.
std::optional<std::string> cwd_from_value(const Json& value);

// "sidebar.cwd.get" on `client`; a directory it names becomes the project
// root. The directory, nothing when the answer names none, or the failure.
boost::asio::awaitable<Result<std::optional<std::string>>> query_initial_cwd(const HostHandles& host,
                                                                             const sio::Client& client);

// Connects when needed, asks the host for its working directory and always
// ends by telling the web clients. {"ok": true, "connected", "cwd"}; never
// fails. A failed query drops the link so the next request connects afresh.
boost::asio::awaitable<Json> recheck_status(Handles host);

}  // namespace zel::server::host
