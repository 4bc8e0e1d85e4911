// The sidebar link to the host: opening it (once at a time), registering
// the server on every (re)connection, and handing the host's notifications
// to their handling.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/result.hpp"
#include "server/host/host_handles.hpp"
#include "sio/client.hpp"

namespace zel::server::host {

// The stored client, or a newly connected one (stored, its first
// registration awaited at most 6 seconds); nothing when the host cannot be
// reached. Concurrent callers share one connection attempt.
boost::asio::awaitable<std::optional<sio::Client>> ensure_client(Handles host);

// `sidebar_rpc_call` on the client `ensure_client` gives; "sidebar_unavailable"
// without one (nothing sent).
boost::asio::awaitable<Result<Json>> proxy_sidebar_rpc(Handles host, std::string method, Json params);

// "sidebar.register"'s params: who the server is and what it can do; no
// state of the server's own.
Json sidebar_registration_params();

}  // namespace zel::server::host
