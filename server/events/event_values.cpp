/*
 * Helpers for pairing an adapter event with its conversation id, guarding that id with the store's
 * safe_conversation_id rule, and copying a member or null.
 */
#include "server/events/event_values.hpp"

#include "base/json.hpp"
#include "server/conversations/conversation_ids.hpp"
#include "server/rpc/rpc_errors.hpp"

namespace zel::server::events {

std::optional<AdapterConversationEvent> adapter_conversation_object(nlohmann::json event) {
    auto id = json::usable_text(event, "conversation_id");
    // An event without a usable id is dropped.
    if (!id) return std::nullopt;
    return AdapterConversationEvent{std::move(*id), std::move(event)};
}

std::expected<std::string, jsonrpc::RpcError> guarded_conversation_id(std::string_view conversation_id) {
    auto id = safe_conversation_id(conversation_id);
    // Any refusal from safe_conversation_id is turned into an internal RPC error.
    if (!id) return std::unexpected(rpc::internal_rpc_error(id.error()));
    return std::move(*id);
}

nlohmann::json member_or_null(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    return value ? *value : nlohmann::json();
}

}  // namespace zel::server::events
