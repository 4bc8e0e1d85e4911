// Ask-user interactions: a question of the MCP tool server held as a pending
// approval of its conversation (request method "spindle/ask-user"), from its
// registration to its completion after the client's acknowledgement, or its
// invalidation when it can no longer be answered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/events/event_handles.hpp"
#include "server/events/pending_approvals.hpp"

namespace zel::server::events {

// The reasons an interaction is invalidated with.
inline constexpr std::string_view ask_user_reason_superseded = "superseded";
inline constexpr std::string_view ask_user_reason_cancelled = "request_cancelled";
inline constexpr std::string_view ask_user_reason_disconnected = "ipc_disconnected";
inline constexpr std::string_view ask_user_reason_runtime_unavailable = "request_runtime_unavailable";

// The longest question, and the longest choices all told, in bytes. A
// question is held several times over in its conversation's record (its
// params, payload and render event), which goes out whole with every list
// update, so its size is bounded as the record's own texts are.
inline constexpr std::size_t kMaxAskUserQuestionBytes = 64 * 1024;
inline constexpr std::size_t kMaxAskUserChoicesBytes = 64 * 1024;

// A registered question, as "ask_user_begin" publishes and acknowledges it.
struct AskUserRegistration {
    std::string conversation_id;  // as the metadata records it
    std::string request_id;
    std::string requestor_id;
    // The "conversation.approval.request" params, with `agent` and the
    // conversation's `pending_approvals_revision` after the store.
    nlohmann::json render_event;
    // Earlier questions of the same requestor that this one replaced, in the
    // store's order.
    std::vector<nlohmann::json> superseded;
};

// What a completed interaction produced.
struct AskUserCompletion {
    std::string conversation_id;
    nlohmann::json handoff_event;
    nlohmann::json transcript_entry;  // the decision row as recorded
};

// Validates an "ask_user_begin" payload and stores its descriptor in the
// requestor's conversation, replacing the requestor's earlier questions. A
// conversation without metadata gets its draft record; an id in other than
// sanitized form is refused. Blocking (the conversation store).
Result<AskUserRegistration> prepare_ask_user_interaction(const ConversationStore& store,
                                                         const nlohmann::json& payload);

// Whether a pending approval is an ask-user question (its request method,
// trimmed, is "spindle/ask-user" in any ASCII case).
bool is_spindle_ask_user_descriptor(const nlohmann::json& descriptor);

// The params of "conversation.approval.invalidated" for a descriptor; reads
// the descriptor alone and never fails.
nlohmann::json build_ask_user_invalidation_event(std::string_view conversation_id, const nlohmann::json& descriptor,
                                                 std::string_view reason);

// Completes an answered question: the handoff event, its decision row, and
// the descriptor removed. Nothing when no answered ask-user question has that
// request id. Blocking (the conversation store).
std::expected<std::optional<AskUserCompletion>, jsonrpc::RpcError> complete_submitted_ask_user_interaction(
    const ConversationStore& store, std::string_view request_id);

// Removes an ask-user question that can no longer be answered and tells the
// web clients ("conversation.approval.invalidated", then the meta and list
// updates). True when one was removed, false when there was none (or the id
// names an ordinary approval). Does not touch the IPC ownership.
boost::asio::awaitable<Result<bool>> invalidate_ask_user_interaction(const EventHandles& handles,
                                                                     std::string request_id, std::string reason);

}  // namespace zel::server::events
