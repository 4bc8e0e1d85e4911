/*
 * Serves the approval respond RPC. It finds the pending approval descriptor, picks the extension
 * that would answer it, then takes one of two roads. A descriptor recognised by
 * is_spindle_ask_user_descriptor goes over IPC: the answer is stored on the descriptor as a
 * submission and sent to the requesting runtime, and the reply says an acknowledgement is still
 * awaited. Any other approval goes to the extension's adapter as approval.respond. A confirmed
 * answer builds the handoff event and decision row, removes the descriptor and announces the
 * event; an unconfirmed one removes the descriptor and fails as stale.
 */
#include "server/events/approval_response.hpp"

#include <utility>

#include "base/log.hpp"
#include "server/conversation_rpc/conversation_notifications.hpp"
#include "server/conversation_rpc/message_send.hpp"
#include "server/conversation_rpc/session_resolution.hpp"
#include "server/events/approval_handoff.hpp"
#include "server/events/ask_user.hpp"
#include "server/events/event_values.hpp"
#include "server/events/ipc_ask_user.hpp"
#include "server/events/ipc_clients.hpp"
#include "server/events/pending_approvals.hpp"
#include "server/rpc/rpc_blocking.hpp"

namespace zel::server::events {
namespace {

namespace asio = boost::asio;
using conversation_rpc::run_blocking;
using rpc::internal_rpc_error;
using rpc::rpc_error;

// The handoff and diff-declined names are client notifications; approval.respond is the request
// sent to the adapter.
constexpr std::string_view kHandoffMethod = "conversation.approval.handoff";
constexpr std::string_view kDiffDeclinedMethod = "conversation.diff.declined";
constexpr std::string_view kAdapterRespondMethod = "approval.respond";

// The approval as the request found it: the conversation that holds it (the
// id as the request gave it, or as the store recorded it), its descriptor
// and the conversation's metadata.
struct FoundApproval {
    std::string conversation_id;
    Json descriptor;
    ConversationMeta meta;
};

// Finds the descriptor, in the named conversation or by searching them all,
// and the conversation's metadata. Nothing here creates a conversation: one
// without meta.json holds no approval. One blocking job: no lock is held
// across its two store calls.
std::expected<FoundApproval, RpcError> find_approval(const ConversationStore& store,
                                                     const std::optional<std::string>& conversation_id,
                                                     const std::string& request_id) {
    FoundApproval found;
    // With a named conversation, only that conversation's pending approvals are read. A missing
    // conversation, a missing key or a non-object descriptor each reads as no longer pending, not
    // as an internal error.
    if (conversation_id) {
        auto meta = store.load_meta_if_exists(*conversation_id);
        if (!meta) return std::unexpected(internal_rpc_error(meta.error()));
        if (!*meta) return std::unexpected(approval_no_longer_pending());
        const Json* descriptor = member((*meta)->pending_approvals, request_id);
        if (!descriptor || !descriptor->is_object()) return std::unexpected(approval_no_longer_pending());
        found.conversation_id = *conversation_id;
        found.descriptor = *descriptor;
        found.meta = std::move(**meta);
        return found;
    }
    // Without a name, the store's search returns the owning conversation's id and the descriptor;
    // a storage failure is an internal error and a miss is no longer pending.
    auto located = store.find_pending_approval(request_id);
    if (!located) return std::unexpected(internal_rpc_error(located.error()));
    if (!*located) return std::unexpected(approval_no_longer_pending());
    found.conversation_id = std::move((*located)->first);
    found.descriptor = std::move((*located)->second);
    auto meta = store.load_meta_if_exists(found.conversation_id);
    if (!meta) return std::unexpected(internal_rpc_error(meta.error()));
    if (!*meta) return std::unexpected(approval_no_longer_pending());  // removed since the search
    found.meta = std::move(**meta);
    return found;
}

// Sends a handoff-class notification the way the transcript transport says:
// to the requesting socket alone over "rpc", through the transcript stream
// otherwise.
void emit_to_requester_or_stream(const EventHandles& h, const sio::Server& io, const sio::Socket& requester,
                                 std::string_view method, Json params) {
    // The requester is used only on the "rpc" transport; on any other transport the notification
    // goes through the transcript stream.
    if (h.rpc().config.transcript_transport == TranscriptTransport::Rpc)
        conversation_rpc::emit_rpc_notification(requester, method, std::move(params));
    else
        conversation_rpc::emit_transcript_notification(io, h.rpc(), method, std::move(params));
}

asio::awaitable<void> announce_meta_changed(const EventHandles& h, const sio::Server& io,
                                            std::string conversation_id) {
    // Each road in this file that changes or removes a descriptor awaits this meta and list update
    // afterwards.
    co_await conversation_rpc::emit_meta_and_list_updated_to_namespace(io, h.rpc(), std::move(conversation_id),
                                                                       "meta_changed");
}

// The removal's outcome is never reported: the descriptor is gone either way
// or was never there.
asio::awaitable<void> remove_descriptor(const EventHandles& h, std::string conversation_id, std::string request_id) {
    // The job owns copies of the store handle and ids, so it holds no reference into the coroutine
    // frame while it runs on the blocking pool.
    auto job = [store = h.rpc().conversations, conversation_id = std::move(conversation_id),
                request_id = std::move(request_id)] {
        return store.remove_pending_approval(conversation_id, request_id);
    };
    (void)co_await run_blocking(std::move(job));
}

asio::awaitable<rpc::Outcome> submit_ask_user_response(const EventHandles& h, const sio::Server& io,
                                                       std::string conversation_id, std::string request_id,
                                                       std::string requestor_id, Json resolution) {
    // An answer wrapped as {"result": {...}} is unwrapped, so the stored submission and the IPC
    // message carry the inner object; the reply still echoes the resolution as given.
    Json normalized = normalize_approval_resolution(resolution);
    auto record = [store = h.rpc().conversations, conversation_id, request_id, normalized] {
        return record_pending_approval_submission(store, conversation_id, request_id, normalized);
    };
    auto recorded = co_await rpc::run_blocking(std::move(record));
    // If the descriptor vanished after the lookup, the answer is neither sent nor announced.
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    // The answer goes to the runtime before the metadata announcement; the reply does not wait for
    // the harness, which awaiting_harness_ack tells the client.
    emit_ask_user_response(h, request_id, requestor_id, normalized);
    co_await announce_meta_changed(h, io, conversation_id);
    Json reply = {{"ok", true},
                  {"conversation_id", std::move(conversation_id)},
                  {"request_id", std::move(request_id)},
                  {"result", std::move(resolution)},
                  {"awaiting_harness_ack", true},
                  {"transport", "ipc"}};
    co_return reply;
}

void maybe_emit_diff_declined(const EventHandles& h, const sio::Server& io, const sio::Socket& requester,
                              const Json& handoff_event, std::string_view conversation_id) {
    // Emitted only for a declined handoff that carries a non-null diff, as diff_declined_params
    // decides.
    if (auto params = diff_declined_params(handoff_event, conversation_id))
        emit_to_requester_or_stream(h, io, requester, kDiffDeclinedMethod, std::move(*params));
}

// A confirmed approval's handoff event and what became of its decision row.
struct Handoff {
    // recorded holds the stamped row or the error from appending it, kept apart so a failed row
    // still leaves the event usable.
    Json event;
    std::expected<Json, RpcError> recorded;
};

// Builds the handoff event and appends its decision row, one blocking job.
// A row that cannot be written does not lose the event: the adapter already
// has the answer, so the caller still announces it.
std::expected<Handoff, RpcError> record_handoff(const ConversationStore& store, const std::string& conversation_id,
                                                const Json& descriptor, const Json& resolution) {
    auto event = build_approval_handoff_event(store, conversation_id, descriptor, resolution);
    if (!event) return std::unexpected(std::move(event.error()));
    auto recorded = append_approval_handoff_transcript_entry(store, conversation_id, *event);
    // The recorded row's ids are merged into the event only on success, so after a failed append
    // the event is announced as built.
    if (recorded) merge_recorded_approval_fields(*event, *recorded);
    return Handoff{std::move(*event), std::move(recorded)};
}

asio::awaitable<rpc::Outcome> complete_confirmed_approval(const EventHandles& h, const sio::Server& io,
                                                          const sio::Socket& requester, FoundApproval& found,
                                                          const std::string& request_id, Json resolution) {
    auto job = [store = h.rpc().conversations, conversation_id = found.conversation_id,
                descriptor = found.descriptor, resolution] {
        return record_handoff(store, conversation_id, descriptor, resolution);
    };
    auto handoff = co_await rpc::run_blocking(std::move(job));
    // Once the adapter has the answer the approval is settled: the descriptor
    // goes whatever became of the event or its row, or clients would go on
    // offering an approval the adapter no longer waits for.
    co_await remove_descriptor(h, found.conversation_id, request_id);
    co_await announce_meta_changed(h, io, found.conversation_id);
    // When the event cannot be built (a missing request id or a failed ask-user counter write),
    // the error is logged and returned after the descriptor was already removed, so a retry finds
    // it no longer pending.
    if (!handoff) {
        log::warn(kEventsLog, "approval confirmed but its handoff event could not be built",
                  {{"conversation_id", found.conversation_id}, {"request_id", request_id},
                   {"error", handoff.error().message}});
        co_return std::unexpected(std::move(handoff.error()));
    }
    // The event is announced before the row's outcome is checked, so clients hear of the handoff
    // even when the transcript missed it.
    emit_to_requester_or_stream(h, io, requester, kHandoffMethod, handoff->event);
    maybe_emit_diff_declined(h, io, requester, handoff->event, found.conversation_id);
    if (!handoff->recorded) {
        log::warn(kEventsLog, "approval handed off but its decision row could not be written",
                  {{"conversation_id", found.conversation_id}, {"request_id", request_id},
                   {"error", handoff->recorded.error().message}});
        // The caller then gets the row's error, although the adapter accepted the answer and the
        // event went out.
        co_return std::unexpected(std::move(handoff->recorded.error()));
    }
    // Decision comes from the resolution as approval_resolution built it, null when neither result
    // nor params gave one.
    Json decision = member_or_null(resolution, "decision");
    Json reply = {{"ok", true},
                  {"conversation_id", found.conversation_id},
                  {"request_id", request_id},
                  {"result", std::move(resolution)},
                  {"decision", std::move(decision)},
                  {"handoff_event", std::move(handoff->event)},
                  {"transport", "rpc"}};
    co_return reply;
}

asio::awaitable<rpc::Outcome> respond_method(Handles handles, rpc::Call& call) {
    co_return co_await conversation_approval_respond(*handles, call.socket, call.request.params);
}

}  // namespace

// Both refusals share kApprovalNotActionableCode and differ only in message: no longer pending
// when the descriptor is missing, stale when the answer can no longer be taken.
RpcError approval_no_longer_pending() {
    return rpc_error(kApprovalNotActionableCode, "Approval is no longer pending");
}

RpcError approval_stale() { return rpc_error(kApprovalNotActionableCode, "Approval is stale or no longer actionable"); }

void add_approval_methods(rpc::MethodTable& table, const Handles& handles) {
    // insert_or_assign replaces any handler already registered under this name; the handler keeps
    // its own copy of handles.
    table.insert_or_assign(std::string(kApprovalRespondMethod),
                           [handles](rpc::Call& call) { return respond_method(handles, call); });
}

std::optional<std::string> approval_request_id(const Json& params) {
    // Keys are tried in this order, so {"request_id": "a", "id": "b"} gives "a".
    for (auto key : {"request_id", "requestId", "id"})
        if (auto id = conversation_rpc::optional_owned(params, key)) return id;
    return std::nullopt;
}

Json approval_resolution(const Json& params) {
    // A top-level decision fills in only when result has none: {"decision": "deny", "result":
    // {"note": "x"}} gives {"note": "x", "decision": "deny"}.
    Json resolution = conversation_rpc::optional_map(params, "result").value_or(Json::object());
    auto decision = conversation_rpc::optional_owned(params, "decision");
    if (decision && !resolution.contains("decision")) resolution["decision"] = std::move(*decision);
    return resolution;
}

Json normalize_approval_resolution(const Json& resolution) {
    // For {"result": {"a": 1}, "decision": "x"} this returns {"a": 1}, so the outer decision is
    // dropped with the wrapper.
    if (auto inner = conversation_rpc::optional_map(resolution, "result")) return std::move(*inner);
    return resolution;
}

bool adapter_confirms_approval(const Json& answer) {
    // Either flag confirms; with both false or absent, the approval is treated as no longer
    // awaited.
    return conversation_rpc::adapter_bool(answer, "ok") || conversation_rpc::adapter_bool(answer, "resolved");
}

std::expected<Json, RpcError> record_pending_approval_submission(const ConversationStore& store,
                                                                 std::string_view conversation_id,
                                                                 std::string_view request_id,
                                                                 const Json& normalized_resolution) {
    // The descriptor is read again inside the blocking job, so an approval removed since the
    // lookup fails as no longer pending instead of being written back by the upsert.
    auto meta = store.load_meta_if_exists(conversation_id);
    if (!meta) return std::unexpected(internal_rpc_error(meta.error()));
    if (!*meta) return std::unexpected(approval_no_longer_pending());
    const Json* stored = member((*meta)->pending_approvals, request_id);
    if (!stored || !stored->is_object()) return std::unexpected(approval_no_longer_pending());
    Json descriptor = *stored;
    // The stored descriptor keeps all its keys and gains these two; a second submission overwrites
    // both.
    descriptor["submitted_resolution"] = normalized_resolution;
    descriptor["submitted_at"] = now_timestamp();
    auto upserted = store.upsert_pending_approval(conversation_id, request_id, descriptor);
    if (!upserted) return std::unexpected(internal_rpc_error(upserted.error()));
    return descriptor;
}

std::optional<Json> diff_declined_params(const Json& handoff_event, std::string_view conversation_id) {
    const Json* status = member(handoff_event, "status");
    // Only a status of exactly "declined" qualifies, so accepted or cancelled handoffs emit
    // nothing.
    if (!status || *status != "declined") return std::nullopt;
    Json payload = conversation_rpc::optional_map(handoff_event, "payload").value_or(Json::object());
    const Json* diff = member(handoff_event, "diff");
    // The event's own diff wins even when null, and a null one suppresses the notification despite
    // any payload diff.
    if (!diff) diff = member(payload, "diff");
    if (!diff || diff->is_null()) return std::nullopt;
    const Json* path = member(handoff_event, "path");
    if (!path) path = member(payload, "path");
    // The id is the event's request id and the text is the diff; with no path found, path is null.
    return Json{{"type", "diff_declined"},
                {"id", member_or_null(handoff_event, "request_id")},
                {"text", *diff},
                {"path", path ? *path : Json()},
                {"conversation_id", std::string(conversation_id)}};
}

asio::awaitable<rpc::Outcome> conversation_approval_respond(const EventHandles& h, const sio::Socket& requester,
                                                            const Json& params) {
    auto request_id = approval_request_id(params);
    if (!request_id) co_return std::unexpected(conversation_rpc::invalid_params("request_id is required"));
    auto io = h.server();
    // h.server() yields nothing while the server shuts down; this is checked before any store
    // work.
    if (!io) co_return std::unexpected(internal_rpc_error(std::string_view("server is shutting down")));

    // conversationId is read only when conversation_id yields nothing.
    auto named = conversation_rpc::optional_owned(params, "conversation_id");
    if (!named) named = conversation_rpc::optional_owned(params, "conversationId");
    auto lookup = [store = h.rpc().conversations, named, request_id = *request_id] {
        return find_approval(store, named, request_id);
    };
    auto found = co_await rpc::run_blocking(std::move(lookup));
    if (!found) co_return std::unexpected(std::move(found.error()));

    // Asked for every approval, also an ask-user question, whose road does not
    // use it: a conversation nothing could answer is refused up front.
    auto extension_id = first_nonempty_event_string(found->descriptor, {"agent", "extension_id"});
    if (!extension_id) {
        auto fallback = [&h] { return conversation_rpc::default_extension(h.rpc()); };
        // With no agent or extension_id in the descriptor, resolution goes to the conversation's
        // metadata, with the default extension passed as the fallback.
        extension_id = conversation_rpc::resolve_extension_id(Json::object(), found->meta, fallback);
    }
    if (!extension_id)
        co_return std::unexpected(internal_rpc_error(std::string_view("No approval resolver for conversation")));

    Json resolution = approval_resolution(params);

    // These questions never reach the adapter: they are answered over IPC to the runtime named by
    // the requestor id.
    if (is_spindle_ask_user_descriptor(found->descriptor)) {
        // A descriptor without a requestor id uses the conversation id as the requestor.
        std::string requestor_id = first_nonempty_event_string(found->descriptor, {"requestor_id", "requestorId"})
                                       .value_or(found->conversation_id);
        // If the runtime no longer holds the request, the interaction is invalidated as
        // runtime-unavailable and the responder is told the approval is stale; a failed
        // invalidation is reported as an internal error instead.
        if (!ask_user_request_is_active(h.ipc_clients, *request_id, requestor_id)) {
            auto invalidated = co_await invalidate_ask_user_interaction(
                h, *request_id, std::string(ask_user_reason_runtime_unavailable));
            if (!invalidated) co_return std::unexpected(internal_rpc_error(invalidated.error()));
            co_return std::unexpected(approval_stale());
        }
        co_return co_await submit_ask_user_response(h, *io, std::move(found->conversation_id), std::move(*request_id),
                                                    std::move(requestor_id), std::move(resolution));
    }

    // The adapter is obtained for the requesting session, and the same session id goes with the
    // request.
    auto client = co_await conversation_rpc::initialized_adapter(h.rpc(), *extension_id, requester.session_id());
    if (!client) co_return std::unexpected(std::move(client.error()));
    Json respond = {{"extension_id", *extension_id},
                    {"conversation_id", found->conversation_id},
                    {"request_id", *request_id},
                    {"decision", member_or_null(resolution, "decision")},
                    {"result", resolution}};
    // A failed adapter request leaves the descriptor in place, so the approval can still be
    // answered.
    auto answer = co_await (*client)->request_value(std::string(kAdapterRespondMethod), respond, requester.session_id());
    if (!answer) co_return std::unexpected(internal_rpc_error(answer.error()));
    // An unconfirmed answer removes the descriptor and announces the change before failing as
    // stale, so clients stop offering it.
    if (!adapter_confirms_approval(*answer)) {
        co_await remove_descriptor(h, found->conversation_id, *request_id);
        co_await announce_meta_changed(h, *io, found->conversation_id);
        co_return std::unexpected(approval_stale());
    }
    co_return co_await complete_confirmed_approval(h, *io, requester, *found, *request_id, std::move(resolution));
}

}  // namespace zel::server::events
