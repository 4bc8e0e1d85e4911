// Pending approval descriptors: the record of one approval the agent (or the
// MCP tool server) waits for, kept in the conversation's meta.json under
// `pending_approvals.<request id>` until it is answered, found stale or
// invalidated. Built here from an adapter's approval live event; ask-user
// questions build theirs elsewhere in the same format.
//
// Descriptor keys (a JSON object, keys in ascending byte order):
//   request_id, agent, kind, request_method (when given), request_params,
//   payload, conversation_id, thread_id (when found), turn_id (when given),
//   transcript_anchor, source "live", created_at, status "pending",
//   render_event; the store adds updated_at and pending_approvals_revision.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "jsonrpc/jsonrpc.hpp"
#include "server/conversations/conversation_meta.hpp"

namespace zel::server {
class ConversationStore;
class ExtensionRegistry;
}  // namespace zel::server

namespace zel::server::events {

// The request method of the MCP tool server's ask-user questions.
inline constexpr std::string_view kAskUserRequestMethod = "spindle/ask-user";

// The trimmed text of the first key, in the order given, whose value is a
// string not blank once trimmed of Unicode white space; keys that are
// missing, blank or of another JSON type are passed over. Nothing when none
// qualifies (or `object` is not an object).
std::optional<std::string> first_nonempty_event_string(const nlohmann::json& object,
                                                        std::initializer_list<std::string_view> keys);

// Copies `nid`, `card_id`, `order_id` and `ask_user_msg_id` from the row the
// store recorded into `target`, each only when `recorded` holds it and
// `target` does not (a key the target holds keeps its value). A recorded value
// that is not an object, or a target that is not one, changes nothing.
void merge_recorded_approval_fields(nlohmann::json& target, const nlohmann::json& recorded);

// The descriptor of an adapter approval event in `conversation_id`, whose
// metadata is `meta` (the fallbacks for the agent and the thread) and whose
// registry gives the last fallback agent. Fails (-32603) for an event that is
// not an object ("approval event must be an object") or has no usable
// `request_id` or `id` ("approval event is missing request_id").
std::expected<nlohmann::json, jsonrpc::RpcError> build_pending_approval_descriptor(std::string_view conversation_id,
                                                                                   const nlohmann::json& event,
                                                                                   const ConversationMeta& meta,
                                                                                   const ExtensionRegistry& registry);

// Builds the descriptor of an adapter approval event and stores it under its
// request id (replacing one stored under the same id); returns the metadata as
// written, whose `pending_approvals_revision` the announced event carries.
// Errors are -32603 with the outermost message; nothing is stored then.
// Blocking (the conversation store): run it on the blocking pool.
std::expected<ConversationMeta, jsonrpc::RpcError> persist_pending_approval_event(const ConversationStore& conversations,
                                                                                  const ExtensionRegistry& registry,
                                                                                  std::string_view conversation_id,
                                                                                  const nlohmann::json& event);

}  // namespace zel::server::events
