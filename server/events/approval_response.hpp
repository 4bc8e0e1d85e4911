// "conversation.approval.respond": a web client answers a pending approval.
//
// An ask-user question of the MCP tool server gets its answer over "/ipc"
// and stays pending, marked as submitted, until the MCP client acknowledges
// it. Every other approval goes to the extension adapter as
// "approval.respond"; once the adapter confirms it, the decision joins the
// transcript, the descriptor is removed and the handoff is announced.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/events/event_handles.hpp"
#include "server/rpc/rpc.hpp"

namespace zel::server::events {

inline constexpr std::string_view kApprovalRespondMethod = "conversation.approval.respond";

// The application code of an approval that can no longer be answered, and
// its two errors: nothing is pending under the request id, or the runtime
// that asked no longer takes the answer.
inline constexpr std::int64_t kApprovalNotActionableCode = -32009;
RpcError approval_no_longer_pending();
RpcError approval_stale();

// Puts "conversation.approval.respond" into the "/rpc/conversations" table.
void add_approval_methods(rpc::MethodTable& table, const Handles& handles);

// The whole response to one request; `requester` is the socket it came on,
// which alone gets the handoff while the transcript transport is "rpc".
boost::asio::awaitable<rpc::Outcome> conversation_approval_respond(const EventHandles& handles,
                                                                   const sio::Socket& requester, const Json& params);

// --- The steps, each usable by itself -------------------------------------------

// The request id: "request_id", else "requestId", else "id", the first that
// is a non-empty string, untrimmed.
std::optional<std::string> approval_request_id(const Json& params);

// The user's answer: a copy of params "result" when it is an object (else
// {}), with params "decision" added when it is a non-empty string and the
// answer has no decision of its own.
Json approval_resolution(const Json& params);

// What the MCP client receives: the resolution's "result" when that is an
// object, else the whole resolution.
Json normalize_approval_resolution(const Json& resolution);

// Whether the adapter's answer to "approval.respond" confirms the approval:
// an object whose "ok", else "resolved", is the boolean true.
bool adapter_confirms_approval(const Json& answer);

// Stores the answer sent to the MCP client in the descriptor, which stays
// pending. A conversation or descriptor that is gone answers "Approval is no
// longer pending". Blocking (the conversation store).
std::expected<Json, RpcError> record_pending_approval_submission(const ConversationStore& store,
                                                                 std::string_view conversation_id,
                                                                 std::string_view request_id,
                                                                 const Json& normalized_resolution);

// The params of "conversation.diff.declined" for a declined handoff that
// carries a diff (the event's own "diff" key wins over the payload's, even
// when it is null); nothing otherwise.
std::optional<Json> diff_declined_params(const Json& handoff_event, std::string_view conversation_id);

}  // namespace zel::server::events
