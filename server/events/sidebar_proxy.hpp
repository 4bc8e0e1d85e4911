// "sidebar_rpc" from an authenticated IPC client: three of the host's draft
// methods, relayed to the host's sidebar IPC. The server filters and relays;
// it adds nothing to the call and looks into neither params nor result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "server/events/event_handles.hpp"
#include "sio/server.hpp"

namespace zel::server::events {

// The trimmed method (a non-blank string) and the params (an object; an
// empty one when absent); nothing for any other request.
std::optional<std::pair<std::string, nlohmann::json>> sidebar_rpc_request_from_payload(const nlohmann::json& payload);

// "sidebar.drafts.list", "sidebar.draft.clear", "sidebar.draftState.get",
// compared whole and with case.
bool is_allowed_sidebar_method(std::string_view method);

// Sends one request to the host over its sidebar IPC (connecting when no
// link is stored) and returns the host's result; "sidebar_unavailable" when
// the host cannot be reached.
boost::asio::awaitable<Result<nlohmann::json>> proxy_sidebar_rpc(const EventHandles& handles, std::string method,
                                                                 nlohmann::json params);

// The handler of "sidebar_rpc"; its only answer is the acknowledgement.
boost::asio::awaitable<void> handle_sidebar_rpc(Handles handles, sio::Socket socket, nlohmann::json payload,
                                                sio::AckSender ack);

}  // namespace zel::server::events
