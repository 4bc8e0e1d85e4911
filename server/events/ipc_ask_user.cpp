/*
 * Serves the "/ipc" ask-user handlers and the events the server sends back to IPC clients. Begin
 * and cancel each hold the ask-user gate for their whole run, while the ack handler does not take
 * it. Begin prepares the question in the conversation store on the blocking pool, records the
 * socket as its owner, tells web clients, then sends "ask_user_terminal" for the questions it
 * superseded. Ack completes an answered question only for its owner and drops the owner entry
 * after success. Cancel removes the owner entry first and reports the conversation-side
 * invalidation only as a flag.
 */
#include "server/events/ipc_ask_user.hpp"

#include <set>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "server/conversation_rpc/conversation_notifications.hpp"
#include "server/events/ipc_clients.hpp"
#include "server/events/event_values.hpp"
#include "server/events/pending_approvals.hpp"
#include "server/rpc/rpc_blocking.hpp"

namespace zel::server::events {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kUnauthorized = "unauthorized";
constexpr std::string_view kNotOwned = "ask_user request is not owned by this IPC client";
constexpr std::string_view kRequestIdRequired = "request_id is required";
// The gate was not free within its limit: another begin, cancel or
// disconnect is wedged. The client may try again.
constexpr std::string_view kGateBusy = "ask_user is busy; try again";

// Every refusal has the same shape, for example {"ok": false, "error": "request_id is required"},
// so a client tells success from failure by `ok` alone.
Json refusal(std::string_view error) { return Json{{"ok", false}, {"error", error}}; }

}  // namespace

void emit_ask_user_response(const EventHandles& handles, std::string_view request_id, std::string_view requestor_id,
                            const Json& response) {
    auto io = handles.server();
    // With no server handle there is nobody to send to, so the event is dropped without a trace or
    // an error.
    if (!io) return;
    Json payload = {{"request_id", request_id}, {"requestor_id", requestor_id}, {"response", response}};
    emit_ipc_event(*io, handles.ipc_clients, "ask_user_response", payload);
}

void emit_ask_user_terminal(const EventHandles& handles, std::string_view request_id, std::string_view requestor_id,
                            std::string_view status) {
    auto io = handles.server();
    if (!io) return;
    Json payload = {{"request_id", request_id}, {"requestor_id", requestor_id}, {"status", status}};
    emit_ipc_event(*io, handles.ipc_clients, "ask_user_terminal", payload);
}

boost::asio::awaitable<void> publish_ask_user_interaction(const EventHandles& handles,
                                                          const AskUserRegistration& registration) {
    auto io = handles.server();
    if (!io) co_return;
    // Looked up once and, when present, copied into each invalidation, so those events carry the
    // same revision as the request that follows them.
    const auto revision = registration.render_event.find("pending_approvals_revision");
    for (const auto& descriptor : registration.superseded) {
        Json event = build_ask_user_invalidation_event(registration.conversation_id, descriptor,
                                                       ask_user_reason_superseded);
        // An invalidation gets no revision field at all when the render event has none.
        if (revision != registration.render_event.end()) event["pending_approvals_revision"] = *revision;
        conversation_rpc::emit_transcript_notification(*io, handles.rpc(), "conversation.approval.invalidated",
                                                       std::move(event));
    }
    conversation_rpc::emit_transcript_notification(*io, handles.rpc(), "conversation.approval.request",
                                                   registration.render_event);
    // Sent last, after the request itself.
    co_await conversation_rpc::emit_meta_and_list_updated_to_namespace(*io, handles.rpc(),
                                                                       registration.conversation_id, "meta_changed");
}

boost::asio::awaitable<Result<bool>> acknowledge_ask_user_interaction(const EventHandles& handles,
                                                                      std::string request_id) {
    const ConversationStore store = handles.rpc().conversations;
    auto job = [store, request_id] { return complete_submitted_ask_user_interaction(store, request_id); };
    // The store work runs on the blocking pool, and the job holds its own copies of the store and
    // the id.
    auto completed = co_await rpc::run_blocking(std::move(job));
    if (!completed)
        co_return fail(completed.error().message + " (" + std::to_string(completed.error().code) + ")");
    // An empty completion means there was nothing answered to complete, which is not an error.
    if (!*completed) co_return false;

    AskUserCompletion& done = **completed;
    // Folds the recorded approval fields of the transcript entry into the handoff event before it
    // is sent.
    merge_recorded_approval_fields(done.handoff_event, done.transcript_entry);
    // Without a server the completion still stands in the store and true is returned; only the
    // announcements are skipped.
    if (auto io = handles.server()) {
        co_await conversation_rpc::emit_meta_and_list_updated_to_namespace(*io, handles.rpc(), done.conversation_id,
                                                                           "meta_changed");
        conversation_rpc::emit_transcript_notification(*io, handles.rpc(), "conversation.approval.handoff",
                                                       std::move(done.handoff_event));
    }
    co_return true;
}

boost::asio::awaitable<void> handle_ask_user_begin(Handles handles, sio::Socket socket, Json payload,
                                                   sio::AckSender ack) {
    // Copied before any suspension, so the id stays the same across the waits below.
    const std::string socket_id = socket.id();
    const IpcClientStore& clients = handles->ipc_clients;
    // Held until the acknowledgement is out: a later begin, cancel or
    // disconnect sees this question stored, published and answered.
    auto gate = co_await clients.lock_ask_user_gate(ask_user_gate_limit);
    if (!gate) {
        acknowledge(ack, refusal(kGateBusy));
        co_return;
    }
    // Checked only after the gate is held, so a disconnect that finished while this begin waited
    // is seen here.
    if (!clients.contains(socket_id)) {
        // Most often a client that left while its question was on the way:
        // its disconnect ran first, and nobody hears this refusal.
        log::debug(kEventsLog, "ask_user_begin refused: the IPC client is not admitted",
                   {{"socket", socket_id}, {"request_id", request_id_from_payload(payload).value_or("")}});
        acknowledge(ack, refusal(kUnauthorized));
        co_return;
    }

    const ConversationStore store = handles->rpc().conversations;
    auto job = [store, payload = std::move(payload)] { return prepare_ask_user_interaction(store, payload); };
    auto registered = co_await conversation_rpc::run_blocking(std::move(job));
    // The store's message goes back as the refusal; no owner entry is made and nothing is
    // published.
    if (!registered) {
        acknowledge(ack, refusal(registered.error().message));
        co_return;
    }
    const AskUserRegistration& registration = *registered;

    // Owner entries this socket held before are replaced and returned, so they can be told as
    // superseded below.
    auto displaced = clients.replace_request(socket_id, registration.request_id, registration.requestor_id);
    co_await publish_ask_user_interaction(*handles, registration);

    // The requestor's earlier questions, whether the conversation or the
    // store of owners still held them: each is told once.
    std::set<std::string> superseded;
    // Descriptors without a readable request id are skipped.
    for (const auto& descriptor : registration.superseded)
        if (auto id = request_id_from_payload(descriptor)) superseded.insert(std::move(*id));
    for (auto& owner : displaced) superseded.insert(std::move(owner.request_id));
    // Removes the new question's own id in case either source listed it. For example, with
    // superseded {a, b}, displaced {b, c} and new id c, only a and b get one terminal event each.
    superseded.erase(registration.request_id);
    for (const auto& id : superseded)
        emit_ask_user_terminal(*handles, id, registration.requestor_id, ask_user_reason_superseded);

    // The acknowledgement goes out last, while the gate is still held.
    acknowledge(ack, Json{{"ok", true},
                          {"request_id", registration.request_id},
                          {"requestor_id", registration.requestor_id}});
}

boost::asio::awaitable<void> handle_ask_user_ack(Handles handles, sio::Socket socket, Json payload,
                                                 sio::AckSender ack) {
    const std::string socket_id = socket.id();
    const IpcClientStore& clients = handles->ipc_clients;
    // There is no gate here: ownership is checked directly against the client store.
    if (!clients.contains(socket_id)) {
        acknowledge(ack, refusal(kUnauthorized));
        co_return;
    }
    auto request_id = request_id_from_payload(payload);
    if (!request_id) {
        acknowledge(ack, refusal(kRequestIdRequired));
        co_return;
    }
    // Refuses a request that another socket owns as well as one that nobody owns.
    if (!clients.owns_request(socket_id, *request_id)) {
        acknowledge(ack, refusal(kNotOwned));
        co_return;
    }
    auto completed = co_await acknowledge_ask_user_interaction(*handles, *request_id);
    if (!completed) {
        // The error message here is the one built by acknowledge_ask_user_interaction, in the form
        // "{message} ({code})".
        acknowledge(ack, refusal(completed.error().message()));
    } else if (!*completed) {
        // Not answered yet, or gone on the conversation side: the owner
        // entry stays so the client may acknowledge again or cancel.
        acknowledge(ack, refusal("approval is no longer pending"));
    } else {
        // Removed only after completion succeeds, so a failed or premature acknowledgement leaves
        // the client able to retry.
        clients.remove_request(*request_id);
        acknowledge(ack, Json{{"ok", true}, {"request_id", *request_id}});
    }
}

boost::asio::awaitable<void> handle_ask_user_cancel(Handles handles, sio::Socket socket, Json payload,
                                                    sio::AckSender ack) {
    const std::string socket_id = socket.id();
    const IpcClientStore& clients = handles->ipc_clients;
    auto gate = co_await clients.lock_ask_user_gate(ask_user_gate_limit);
    if (!gate) {
        acknowledge(ack, refusal(kGateBusy));
        co_return;
    }
    // No check of the socket's admission: a socket that is not in the store
    // owns nothing and is refused below.
    auto request_id = request_id_from_payload(payload);
    if (!request_id) {
        acknowledge(ack, refusal(kRequestIdRequired));
        co_return;
    }
    // Checking and removing in one call under the gate means a second cancel of the same id is
    // refused as not owned.
    if (!clients.remove_request_if_owned(socket_id, *request_id)) {
        acknowledge(ack, refusal(kNotOwned));
        co_return;
    }
    // A missing or unusable `reason` falls back to the cancelled reason.
    std::string reason = json::usable_text(payload, "reason").value_or(std::string(ask_user_reason_cancelled));
    // The owner entry is gone whatever the conversation side says: a failed
    // invalidation only reads as `invalidated` false.
    auto invalidated = co_await invalidate_ask_user_interaction(*handles, *request_id, std::move(reason));
    // `invalidated` is false both when invalidation failed and when it reported nothing to
    // invalidate, yet `ok` stays true because the owner entry is already gone.
    acknowledge(ack, Json{{"ok", true}, {"request_id", *request_id}, {"invalidated", invalidated && *invalidated}});
}

}  // namespace zel::server::events
