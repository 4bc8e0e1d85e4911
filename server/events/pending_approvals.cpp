/*
 * Turns an adapter's approval live event into a pending-approval descriptor and stores it in the
 * conversation's metadata. persist_pending_approval_event checks the event's shape, loads the
 * metadata, has build_pending_approval_descriptor assemble the descriptor with fallbacks drawn
 * from that metadata and the extension registry, then upserts it keyed by the request id. Optional
 * fields are read through first_nonempty_event_string or json::usable_text, so a blank or
 * non-string value acts as absent. merge_recorded_approval_fields copies transcript placement keys
 * from a stored row into another object without overwriting.
 */
#include "server/events/pending_approvals.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/extensions/extension_registry.hpp"
#include "server/rpc/rpc_errors.hpp"

namespace zel::server::events {
namespace {

using Json = nlohmann::json;

// Shared by the descriptor builder and the persist step, so a refusal reads the same whichever of
// the two catches it.
constexpr std::string_view kNotAnObject = "approval event must be an object";
constexpr std::string_view kMissingRequestId = "approval event is missing request_id";

// The event's own agent, else what the conversation was bound to (taken as
// stored, even blank: the record is the authority once it says anything),
// else its settings, else the registry's first active extension. The registry
// is read only when nothing else names one.
std::string approval_extension_id(const Json& event, const ConversationMeta& meta, const ExtensionRegistry& registry) {
    // The event keys are tried in order, and blank ones are passed over: {"agent": "  ",
    // "extension_id": "x"} gives "x".
    if (auto id = first_nonempty_event_string(event, {"agent", "extension_id"})) return std::move(*id);
    if (meta.extension_id) return *meta.extension_id;
    if (meta.agent_type) return *meta.agent_type;
    if (auto agent = json::usable_text(meta.settings, "agent")) return std::move(*agent);
    if (auto active = registry.default_extension_id()) return std::move(*active);
    // Reached only when the registry has no default either, so the descriptor's `agent` is a
    // string in every case.
    return "unknown";
}

// Event keys first (thread_id, provider_session_id, session_id), then the metadata's thread_id,
// then its provider_session_id; nothing when all are absent, and the descriptor then has no
// thread_id key.
std::optional<std::string> approval_thread_id(const Json& event, const ConversationMeta& meta) {
    if (auto id = first_nonempty_event_string(event, {"thread_id", "provider_session_id", "session_id"})) return id;
    if (meta.thread_id) return meta.thread_id;
    return meta.provider_session_id;
}

// A copy of the value when it is an object; anything else (missing, null, an array) becomes {}, so
// request_params and payload are objects in every descriptor.
Json object_or_empty(const Json& event, std::string_view key) {
    auto it = event.find(key);
    if (it != event.end() && it->is_object()) return *it;
    return Json::object();
}

}  // namespace

// Returns at the first key that qualifies, so the order of `keys` is their priority.
std::optional<std::string> first_nonempty_event_string(const Json& object,
                                                        std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys)
        if (auto text = json::usable_text(object, key)) return text;
    return std::nullopt;
}

void merge_recorded_approval_fields(Json& target, const Json& recorded) {
    if (!target.is_object() || !recorded.is_object()) return;
    for (const char* key : {"nid", "card_id", "order_id", "ask_user_msg_id"}) {
        auto it = recorded.find(key);
        // `contains` is true even for a key holding null, so such a target key is not overwritten
        // either.
        if (it != recorded.end() && !target.contains(key)) target[key] = *it;
    }
}

std::expected<Json, jsonrpc::RpcError> build_pending_approval_descriptor(std::string_view conversation_id,
                                                                         const Json& event,
                                                                         const ConversationMeta& meta,
                                                                         const ExtensionRegistry& registry) {
    if (!event.is_object()) return std::unexpected(rpc::internal_rpc_error(kNotAnObject));
    // "request_id" wins over "id" when both are usable.
    auto request_id = first_nonempty_event_string(event, {"request_id", "id"});
    if (!request_id) return std::unexpected(rpc::internal_rpc_error(kMissingRequestId));

    auto request_method = json::usable_text(event, "request_method");
    auto turn_id = json::usable_text(event, "turn_id");

    // Clients place an ask-user card by its order id; one not yet in the
    // transcript sorts before every row.
    Json render_event = event;
    // An absent request_method compares unequal here; both spellings of the order id are checked
    // so one the adapter sent is kept. Only render_event gets the -1, not the descriptor's own
    // keys.
    if (request_method == kAskUserRequestMethod && !event.contains("order_id") && !event.contains("orderId"))
        render_event["order_id"] = -1;

    // Holds turn_id when the event gave one, otherwise stays an empty object.
    Json anchor = Json::object();
    if (turn_id) anchor["turn_id"] = *turn_id;

    Json descriptor = Json::object();
    descriptor["request_id"] = std::move(*request_id);
    descriptor["agent"] = approval_extension_id(event, meta, registry);
    if (auto thread = approval_thread_id(event, meta)) descriptor["thread_id"] = std::move(*thread);
    descriptor["kind"] = json::usable_text(event, "kind").value_or("unknown");
    // Without a usable created_at the descriptor is stamped with the time it is built.
    descriptor["created_at"] = json::usable_text(event, "created_at").value_or(now_timestamp());
    if (request_method) descriptor["request_method"] = std::move(*request_method);
    descriptor["request_params"] = object_or_empty(event, "request_params");
    descriptor["payload"] = object_or_empty(event, "payload");
    // Taken from the argument, not from the event.
    descriptor["conversation_id"] = std::string(conversation_id);
    if (turn_id) descriptor["turn_id"] = std::move(*turn_id);
    descriptor["transcript_anchor"] = std::move(anchor);
    descriptor["source"] = "live";
    descriptor["status"] = "pending";
    descriptor["render_event"] = std::move(render_event);
    return descriptor;
}

std::expected<ConversationMeta, jsonrpc::RpcError> persist_pending_approval_event(const ConversationStore& conversations,
                                                                                  const ExtensionRegistry& registry,
                                                                                  std::string_view conversation_id,
                                                                                  const Json& event) {
    // The cheap refusals come before the store is touched, so a malformed
    // event creates no conversation.
    if (!event.is_object()) return std::unexpected(rpc::internal_rpc_error(kNotAnObject));
    if (!first_nonempty_event_string(event, {"request_id", "id"}))
        return std::unexpected(rpc::internal_rpc_error(kMissingRequestId));

    auto meta = conversations.load_meta(conversation_id);
    if (!meta) return std::unexpected(rpc::internal_rpc_error(meta.error()));
    auto descriptor = build_pending_approval_descriptor(conversation_id, event, *meta, registry);
    if (!descriptor) return std::unexpected(std::move(descriptor.error()));
    // The builder always sets request_id to a string, so this read cannot meet another type.
    std::string request_id = (*descriptor)["request_id"].get<std::string>();
    // A descriptor already stored under this request id is replaced.
    auto stored = conversations.upsert_pending_approval(conversation_id, request_id, std::move(*descriptor));
    if (!stored) return std::unexpected(rpc::internal_rpc_error(stored.error()));
    return std::move(*stored);
}

}  // namespace zel::server::events
