/*
 * Turns a pending approval descriptor, and the resolution that answered it, into a handoff event,
 * then derives from that event the decision row kept in the transcript. The event starts as a copy
 * of the descriptor's render event. Its fixed keys are overwritten, and its other fields are taken
 * from the render event first and the descriptor second. The row reads only the finished event,
 * falling back to the event's payload for diff and path. append_approval_handoff_transcript_entry
 * passes that row to the conversation store.
 */
#include "server/events/approval_handoff.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "server/conversations/conversation_meta.hpp"
#include "server/events/event_values.hpp"
#include "server/events/pending_approvals.hpp"
#include "server/rpc/rpc_errors.hpp"

namespace zel::server::events {
namespace {

using Json = nlohmann::json;

// The first non-blank string among the same key of the render event and the
// descriptor, in that order.
std::optional<std::string> render_or_descriptor_text(const Json& render, const Json& descriptor,
                                                     std::string_view key) {
    if (auto text = json::usable_text(render, key)) return text;
    return json::usable_text(descriptor, key);
}

// An object under `key` of the render event, else of the descriptor, else {}.
Json render_or_descriptor_object(const Json& render, const Json& descriptor, std::string_view key) {
    // A key that is present but holds a non-object is skipped, so {"payload": 3} in the render
    // event lets the descriptor's payload object through.
    for (const Json* source : {&render, &descriptor}) {
        auto it = source->find(key);
        if (it != source->end() && it->is_object()) return *it;
    }
    return Json::object();
}

// The word under `key`, lower-cased in ASCII, when it is a non-blank string.
std::optional<std::string> lowered_word(const Json& resolution, std::string_view key) {
    auto word = json::usable_text(resolution, key);
    if (!word) return std::nullopt;
    return text::ascii_lower(*word);
}

bool one_of(const std::string& word, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (word == w) return true;
    return false;
}

}  // namespace

std::string_view approval_status_from_resolution(const Json& resolution) {
    if (auto decision = lowered_word(resolution, "decision")) {
        // Decision words are matched after lower-casing, so "Rejected" becomes "rejected" and
        // gives "declined"; a decision in neither list falls through to the action and success
        // checks.
        if (one_of(*decision, {"deny", "denied", "decline", "reject", "rejected"})) return "declined";
        if (one_of(*decision, {"cancel", "canceled", "cancelled"})) return "cancelled";
    }
    // The action words are the verbs only: "denied" and "rejected" here are
    // not recognised.
    if (auto action = lowered_word(resolution, "action")) {
        if (one_of(*action, {"deny", "decline", "reject"})) return "declined";
        if (one_of(*action, {"cancel", "canceled", "cancelled"})) return "cancelled";
    }
    const Json* success = member(resolution, "success");
    // Only a boolean false counts; a missing success, a string "false" or true leaves "accepted".
    // So {"decision": "approve", "success": false} still gives "declined".
    if (success && success->is_boolean() && !success->get<bool>()) return "declined";
    return "accepted";
}

std::expected<Json, jsonrpc::RpcError> build_approval_handoff_event(const ConversationStore& store,
                                                                    std::string_view conversation_id,
                                                                    const Json& descriptor, const Json& resolution) {
    static const Json empty = Json::object();
    // A descriptor that is not an object is read as an empty one, which then fails for lack of a
    // request id.
    const Json& source = descriptor.is_object() ? descriptor : empty;
    auto request_id = first_nonempty_event_string(source, {"request_id", "id"});
    if (!request_id)
        return std::unexpected(
            rpc::internal_rpc_error(std::string_view("pending approval descriptor is missing request_id")));

    const Json* render_member = member(source, "render_event");
    Json event = render_member && render_member->is_object() ? *render_member : Json::object();
    // The sources are read from the render event as the descriptor stored it,
    // before any key of the event is replaced.
    const Json render = event;
    Json payload = render_or_descriptor_object(render, source, "payload");
    Json request_params = render_or_descriptor_object(render, source, "request_params");
    auto request_method = render_or_descriptor_text(render, source, "request_method");
    auto turn_id = render_or_descriptor_text(render, source, "turn_id");

    event["type"] = "approval_handoff";
    event["conversation_id"] = std::string(conversation_id);
    // An id the render event already held is kept; otherwise the event takes the request id.
    event["id"] = json::usable_text(event, "id").value_or(*request_id);
    event["request_id"] = *request_id;
    if (auto requestor = first_nonempty_event_string(source, {"requestor_id", "requestorId"}))
        event["requestor_id"] = *requestor;
    // Kind and created_at are read from the event under construction, but the keys replaced so far
    // are not these, so the render event's values still come first.
    auto kind = render_or_descriptor_text(event, source, "kind");
    event["kind"] = kind ? *kind : std::string("unknown");
    if (request_method) event["request_method"] = *request_method;
    event["request_params"] = std::move(request_params);
    event["payload"] = std::move(payload);
    if (turn_id) event["turn_id"] = *turn_id;
    auto created_at = render_or_descriptor_text(event, source, "created_at");
    event["created_at"] = created_at ? *created_at : now_timestamp();
    if (auto card_id = render_or_descriptor_text(event, source, "card_id")) event["card_id"] = *card_id;

    // When no request method was found, the empty optional compares unequal, so only a method
    // equal to the constant takes a number.
    if (request_method == kAskUserRequestMethod) {
        // The number is taken before the status is set, so a failed counter write returns an error
        // and no event.
        auto number = store.next_ask_user_msg_id(conversation_id);
        if (!number) return std::unexpected(rpc::internal_rpc_error(number.error()));
        event["ask_user_msg_id"] = *number;
    }

    event["status"] = approval_status_from_resolution(resolution);
    // The whole resolution goes into result, with its decision copied out beside it, or null when
    // the resolution lacks one.
    event["decision"] = member_or_null(resolution, "decision");
    event["result"] = resolution;
    // resolved_at is always a fresh time, while created_at keeps an earlier one when the render
    // event or descriptor carried it.
    event["resolved_at"] = now_timestamp();
    return event;
}

Json approval_decision_row(const Json& handoff_event) {
    static const Json empty = Json::object();
    const Json& event = handoff_event.is_object() ? handoff_event : empty;
    const Json* payload_member = member(event, "payload");
    Json payload = payload_member && payload_member->is_object() ? *payload_member : Json::object();

    // A key the event holds wins even when it holds null; only a missing one
    // falls back to the payload.
    auto event_then_payload = [&](std::string_view key) -> Json {
        // For example, an event holding "diff": null gives a null diff even when the payload holds
        // one.
        if (const Json* own = member(event, key)) return *own;
        return member_or_null(payload, key);
    };
    // request_id comes from the event's own key when that key is present, even if null, and only
    // otherwise from its id.
    Json request_id = member(event, "request_id") ? event.at("request_id") : member_or_null(event, "id");
    auto card_id = json::usable_text(event, "card_id");

    Json row = Json::object();
    row["role"] = "approval";
    row["status"] = member_or_null(event, "status");
    row["decision"] = member_or_null(event, "decision");
    row["result"] = member_or_null(event, "result");
    row["request_method"] = member_or_null(event, "request_method");
    row["diff"] = event_then_payload("diff");
    row["path"] = event_then_payload("path");
    row["payload"] = std::move(payload);
    // The row's item id is the card id when the event has a usable one, otherwise the request id
    // value.
    row["item_id"] = card_id ? Json(*card_id) : request_id;
    row["request_id"] = std::move(request_id);
    // requestor_id, card_id, ask_user_msg_id and turn_id appear only when the event holds them;
    // the keys set above are always present, null when absent.
    if (const Json* requestor = member(event, "requestor_id")) row["requestor_id"] = *requestor;
    if (card_id) row["card_id"] = std::move(*card_id);
    if (const Json* number = member(event, "ask_user_msg_id")) row["ask_user_msg_id"] = *number;
    if (const Json* turn = member(event, "turn_id")) row["turn_id"] = *turn;
    row["event"] = "approval_decision";
    return row;
}

std::expected<Json, jsonrpc::RpcError> append_approval_handoff_transcript_entry(const ConversationStore& store,
                                                                                std::string_view conversation_id,
                                                                                const Json& handoff_event) {
    auto recorded = store.append_transcript(conversation_id, approval_decision_row(handoff_event));
    if (!recorded) return std::unexpected(rpc::internal_rpc_error(recorded.error()));
    return std::move(*recorded);
}

}  // namespace zel::server::events
