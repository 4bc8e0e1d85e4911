/*
 * Keeps ask-user questions as pending approvals in a conversation's store record, from
 * registration through completion or invalidation. Registration validates the payload, builds one
 * render event and a descriptor that embeds a copy of it, and replaces the requestor's earlier
 * questions in a single store call. Completion acts only on a descriptor that already holds a
 * submitted resolution; it records the handoff and its transcript row before it removes the
 * descriptor. Invalidation runs each store step on the blocking pool through store_call, removes
 * the descriptor first and only then reads the metadata whose revision it announces.
 */
#include "server/events/ask_user.hpp"

#include <exception>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "server/conversation_rpc/conversation_notifications.hpp"
#include "server/conversations/conversation_ids.hpp"
#include "server/events/approval_handoff.hpp"
#include "server/events/ipc_clients.hpp"

namespace zel::server::events {
namespace {

using Json = nlohmann::json;

// The non-blank strings of `choices`, trimmed, in order; everything else is
// dropped.
Json read_choices(const Json& payload) {
    // A missing or non-array "choices" yields an empty array rather than an error, so a question
    // without choices is valid.
    Json choices = Json::array();
    auto it = payload.find("choices");
    if (it == payload.end() || !it->is_array()) return choices;
    for (const auto& choice : *it)
        if (auto text = json::usable_text(choice)) choices.push_back(std::move(*text));
    return choices;
}

// `allow_freeform` when present, else `allowFreeform`; only a boolean counts,
// anything else means free-form answers are allowed. A present snake_case key
// of another type does not fall back to the camelCase one.
bool read_allow_freeform(const Json& payload) {
    auto it = payload.find("allow_freeform");
    if (it == payload.end()) it = payload.find("allowFreeform");
    // When neither key is present, free-form answers are allowed.
    if (it == payload.end() || !it->is_boolean()) return true;
    return it->get<bool>();
}

// Chosen in this order: extension id, agent type, the "agent" setting, then "unknown". The same
// name goes into both the render event and the descriptor.
std::string agent_name(const ConversationMeta& meta) {
    if (meta.extension_id) return *meta.extension_id;
    if (meta.agent_type) return *meta.agent_type;
    if (auto agent = json::usable_text(meta.settings, "agent")) return *agent;
    return "unknown";
}

// Runs a store job on the blocking pool; what it throws becomes an error value.
template <class F>
asio::awaitable<std::invoke_result_t<F>> store_call(F job) {
    using R = std::invoke_result_t<F>;
    // The message is copied out and the error is returned after the handlers. Both std::exception
    // and any other throw become an error value instead of escaping the coroutine.
    std::string thrown;
    try {
        // A job that fails by returning its own unexpected value passes through unchanged; only
        // exceptions are converted.
        co_return co_await zel::blocking(std::move(job));
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "unknown error";
    }
    // R must be constructible from std::unexpect and an Error, so this fits jobs that return an
    // expected with an Error error type.
    co_return R(std::unexpect, Error(std::move(thrown)));
}

}  // namespace

Result<AskUserRegistration> prepare_ask_user_interaction(const ConversationStore& store, const Json& payload) {
    // The checks run in order and the first failure is the one reported.
    if (!payload.is_object()) return fail("ask_user_begin payload must be an object");
    auto request_id = request_id_from_payload(payload);
    if (!request_id) return fail("request_id is required");
    auto requestor_id = first_nonempty_event_string(payload, {"requestor_id", "requestorId"});
    if (!requestor_id) return fail("requestor_id is required");
    auto question = json::usable_text(payload, "question");
    if (!question) return fail("question is required");
    // The limit applies to the trimmed question: exactly kMaxAskUserQuestionBytes passes, one byte
    // more fails.
    if (question->size() > kMaxAskUserQuestionBytes)
        return fail("question is longer than " + std::to_string(kMaxAskUserQuestionBytes) + " bytes");
    const Json choices = read_choices(payload);
    std::size_t choices_bytes = 0;
    // Every element is a string after read_choices. The limit is on the sum, so three choices of
    // 30 KiB each (90 KiB in all) are refused even though each is under the bound.
    for (const auto& choice : choices) choices_bytes += choice.get_ref<const std::string&>().size();
    if (choices_bytes > kMaxAskUserChoicesBytes)
        return fail("choices are longer than " + std::to_string(kMaxAskUserChoicesBytes) + " bytes in all");

    // The requestor is the conversation, which may have no metadata yet:
    // loading it makes its draft record, so the question is stored there.
    // An id that the store's sanitising turns into another names no
    // conversation, and is refused before it could make one.
    constexpr std::string_view kNotTheConversation = "requestor_id does not match conversation identity";
    if (sanitize_conversation_id(*requestor_id) != *requestor_id) return fail(std::string(kNotTheConversation));
    auto loaded = store.load_meta(*requestor_id);
    if (!loaded) return fail(std::move(loaded.error()));
    // The loaded record must also name itself exactly as the requestor did; any mismatch is
    // refused with the same message.
    if (loaded->conversation_id != *requestor_id) return fail(std::string(kNotTheConversation));
    const ConversationMeta& meta = *loaded;
    const std::string& conversation_id = meta.conversation_id;

    const bool allow_freeform = read_allow_freeform(payload);
    // One timestamp is shared by the render event and the descriptor, so both show the same
    // creation time.
    const std::string created_at = now_timestamp();

    Json request_params = {
        {"allowFreeform", allow_freeform},
        {"choices", choices},
        {"question", *question},
        {"requestId", *request_id},
        {"requestorId", *requestor_id},
    };
    // The payload repeats the camelCase request params and adds the question again as "message".
    Json question_payload = request_params;
    question_payload["message"] = *question;

    const std::string agent = agent_name(meta);
    // The card id is the request id. The descriptor below embeds this event before the revision is
    // added, so only the returned copy carries pending_approvals_revision.
    Json render_event = {
        {"type", "approval"},
        {"conversation_id", conversation_id},
        {"id", *request_id},
        {"request_id", *request_id},
        {"requestor_id", *requestor_id},
        {"card_id", *request_id},
        {"kind", "user_input"},
        {"request_method", kAskUserRequestMethod},
        {"request_params", request_params},
        {"payload", question_payload},
        {"created_at", created_at},
        {"order_id", -1},
        {"agent", agent},
    };
    // Prefers the thread id, then the provider session id, and otherwise stores JSON null.
    Json thread_id = meta.thread_id               ? Json(*meta.thread_id)
                     : meta.provider_session_id   ? Json(*meta.provider_session_id)
                                                  : Json(nullptr);
    Json descriptor = {
        {"request_id", *request_id},
        {"requestor_id", *requestor_id},
        {"agent", agent},
        {"kind", "user_input"},
        {"request_method", kAskUserRequestMethod},
        {"request_params", std::move(request_params)},
        {"payload", std::move(question_payload)},
        {"conversation_id", conversation_id},
        {"thread_id", std::move(thread_id)},
        {"transcript_anchor", Json::object()},
        {"source", "ipc"},
        {"created_at", created_at},
        {"status", "pending"},
        {"render_event", render_event},
    };

    // A store failure passes its error straight through. On success the store returns the updated
    // metadata and the descriptors this one replaced.
    auto stored = store.replace_pending_approval_for_requestor(conversation_id, *request_id, *requestor_id,
                                                               kAskUserRequestMethod, std::move(descriptor));
    if (!stored) return fail(std::move(stored.error()));
    auto& [updated, superseded] = *stored;
    // Read from the metadata returned after the replacement, so the revision already counts this
    // question.
    render_event["pending_approvals_revision"] = updated.pending_approvals_revision;
    return AskUserRegistration{
        .conversation_id = conversation_id,
        .request_id = std::move(*request_id),
        .requestor_id = std::move(*requestor_id),
        .render_event = std::move(render_event),
        .superseded = std::move(superseded),
    };
}

// A missing or non-string request_method is not an ask-user question.
bool is_spindle_ask_user_descriptor(const Json& descriptor) {
    auto method = json::usable_text(descriptor, "request_method");
    return method && text::iequals_ascii(*method, kAskUserRequestMethod);
}

Json build_ask_user_invalidation_event(std::string_view conversation_id, const Json& descriptor,
                                       std::string_view reason) {
    // A missing request id becomes an empty string, and a missing requestor falls back to the
    // conversation id.
    std::string request_id = first_nonempty_event_string(descriptor, {"request_id", "id"}).value_or("");
    std::string requestor_id = first_nonempty_event_string(descriptor, {"requestor_id", "requestorId"})
                                   .value_or(std::string(conversation_id));
    std::optional<std::string> card_id;
    // The card id is looked up in order: the render event's card_id or cardId, then the
    // descriptor's card_id, then the request id. A descriptor lacking all of these therefore gets
    // card_id equal to request_id, which may be empty.
    if (descriptor.is_object()) {
        auto render = descriptor.find("render_event");
        if (render != descriptor.end() && render->is_object())
            card_id = first_nonempty_event_string(*render, {"card_id", "cardId"});
    }
    if (!card_id) card_id = json::usable_text(descriptor, "card_id");
    if (!card_id) card_id = request_id;
    return Json{
        {"type", "approval_invalidated"},
        {"conversation_id", conversation_id},
        {"request_id", std::move(request_id)},
        {"requestor_id", std::move(requestor_id)},
        {"card_id", std::move(*card_id)},
        {"request_method", kAskUserRequestMethod},
        {"status", "invalidated"},
        {"reason", reason},
    };
}

std::expected<std::optional<AskUserCompletion>, jsonrpc::RpcError> complete_submitted_ask_user_interaction(
    const ConversationStore& store, std::string_view request_id) {
    using Completed = std::optional<AskUserCompletion>;
    // The lookup is by request id alone, across all conversations; store errors become internal
    // RPC errors.
    auto found = store.find_pending_approval(request_id);
    if (!found) return std::unexpected(rpc::internal_rpc_error(found.error()));
    // No descriptor under this id is an empty result, not an error.
    if (!*found) return Completed();
    auto& [conversation_id, descriptor] = **found;
    // Only an answered question completes: one the user has not answered yet
    // stays pending, and an ordinary approval is not ours to complete.
    auto resolution = descriptor.find("submitted_resolution");
    if (!is_spindle_ask_user_descriptor(descriptor) || resolution == descriptor.end() || !resolution->is_object())
        return Completed();

    // The handoff and its transcript row come before the removal, so a failure in either returns
    // early and leaves the descriptor in place.
    auto handoff = build_approval_handoff_event(store, conversation_id, descriptor, *resolution);
    if (!handoff) return std::unexpected(std::move(handoff.error()));
    auto entry = append_approval_handoff_transcript_entry(store, conversation_id, *handoff);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // A descriptor that is already gone is no error.
    auto removed = store.remove_pending_approval(conversation_id, request_id);
    if (!removed) return std::unexpected(rpc::internal_rpc_error(removed.error()));
    return Completed(AskUserCompletion{
        .conversation_id = std::move(conversation_id),
        .handoff_event = std::move(*handoff),
        .transcript_entry = std::move(*entry),
    });
}

boost::asio::awaitable<Result<bool>> invalidate_ask_user_interaction(const EventHandles& handles,
                                                                     std::string request_id, std::string reason) {
    // Each job below captures this copy and the ids by value, so none of them refers back to
    // `handles`.
    const ConversationStore store = handles.rpc().conversations;

    auto find_job = [store, request_id] { return store.find_pending_approval(request_id); };
    auto found = co_await store_call(std::move(find_job));
    if (!found) co_return fail(std::move(found.error()));
    // A question that is not found, or an ordinary approval, returns false without removing
    // anything.
    if (!*found || !is_spindle_ask_user_descriptor((*found)->second)) co_return false;
    std::string conversation_id = std::move((*found)->first);

    auto remove_job = [store, conversation_id, request_id] {
        return store.remove_pending_approval(conversation_id, request_id);
    };
    auto removed = co_await store_call(std::move(remove_job));
    if (!removed) co_return fail(std::move(removed.error()));
    // An empty result means the descriptor was already gone by the time the remove ran; that also
    // returns false.
    if (!*removed) co_return false;

    // The conversation holds the descriptor we just removed, so it exists; a
    // read here must still not bring back one deleted meanwhile.
    auto meta_job = [store, conversation_id] { return store.load_meta_if_exists(conversation_id); };
    auto meta = co_await store_call(std::move(meta_job));
    if (!meta) co_return fail(std::move(meta.error()));
    // A missing record is an error even though the removal has already happened; the removal is
    // not undone.
    if (!*meta) co_return fail("conversation meta not found");

    // The event is built from the descriptor as it was removed, so its card id matches the one the
    // clients rendered.
    Json event = build_ask_user_invalidation_event(conversation_id, **removed, reason);
    event["pending_approvals_revision"] = (*meta)->pending_approvals_revision;
    // Once the server is gone, the removal still stands and true is returned, but nothing is
    // announced.
    if (auto io = handles.server()) {
        conversation_rpc::emit_transcript_notification(*io, handles.rpc(), "conversation.approval.invalidated",
                                                       std::move(event));
        co_await conversation_rpc::emit_meta_and_list_updated_to_namespace(*io, handles.rpc(), conversation_id,
                                                                           "meta_changed");
    }
    co_return true;
}

}  // namespace zel::server::events
