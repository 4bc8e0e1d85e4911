// Requests to the host's sidebar IPC: one JSON-RPC 2.0 request per Socket.IO
// event "rpc", answered by the event's acknowledgement, and the reading of
// what the host acknowledged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sio/client.hpp"

namespace zel::server::host {

using Json = nlohmann::json;

inline constexpr std::string_view kSidebarNamespace = "/sidebar_ipc";
inline constexpr std::string_view kSidebarSocketPath = "/ui_ipc_ws/socket.io/";
inline constexpr std::string_view kSidebarRpcEvent = "rpc";
inline constexpr std::string_view kSidebarNotifyEvent = "rpc.notify";
// Log target of the host sidebar client's modules.
inline constexpr std::string_view kSidebarLog = "zel_server::sidebar_ipc";

// Sends `method` with `params` to the host and waits at most 5 seconds for
// the acknowledgement; the host's result, or an error in words.
boost::asio::awaitable<Result<Json>> sidebar_rpc_call(const sio::Client& client, std::string method, Json params);

// What the host acknowledged, read as a JSON-RPC response: its result (null
// when it has none) or its error's message.
Result<Json> sidebar_rpc_result(std::string_view method, const Json& ack_value);
// The JSON-RPC envelope in an acknowledgement value: at the top or nested in
// at most four levels of arrays (the argument list counts as one).
std::optional<Json> sidebar_rpc_ack_envelope(const Json& ack_value);
// The value an acknowledgement delivers to its call: its argument list as one
// JSON array; nothing for a binary acknowledgement.
std::optional<Json> payload_first_value(const sio::AckPayload& payload);
// True exactly for an object whose "ok" is the boolean false.
bool rpc_result_explicitly_not_ok(const Json& value);

// A JSON value for a log field: its compact text, cut to its first 1 KiB
// (on a character boundary) followed by "… (N bytes)" when longer, so a
// large request or answer never floods the log.
std::string log_preview(const Json& value);

}  // namespace zel::server::host
