#include "server/events/live_forwarding.hpp"

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/log.hpp"
#include "server/conversation_rpc/conversation_notifications.hpp"
#include "server/edits/agent_diff_payloads.hpp"
#include "server/events/event_methods.hpp"
#include "server/events/event_values.hpp"
#include "server/events/pending_approvals.hpp"
#include "server/host/agent_edit_publication.hpp"
#include "server/projection/card_size_policy.hpp"
#include "server/rpc/rpc_blocking.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::events {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using Done = std::expected<void, RpcError>;

bool type_is(std::string_view type, std::string_view word) {
    return text::iequals_ascii(text::trim_white_space(type), word);
}

asio::awaitable<Done> capture_shell_output(const EventHandles& handles, const std::string& conversation_id,
                                           Json& event) {
    if (!needs_shell_capture(event)) co_return Done();
    const ShellOutputStore* store = &handles.rpc().shell_output;
    const std::string* id = &conversation_id;
    Json* target = &event;
    // The frame outlives the job: the pointers stay valid until it is done.
    auto job = [store, id, target]() -> Done {
        auto captured = store->capture(*id, *target);
        if (!captured) return std::unexpected(rpc::internal_rpc_error(captured.error()));
        return {};
    };
    co_return co_await rpc::run_blocking(std::move(job));
}

// Stores the approval's descriptor, then announces the event with the new
// revision, then the metadata and the list that changed with it.
asio::awaitable<Done> forward_approval(const EventHandles& handles, const std::string& conversation_id,
                                       std::string_view method, Json event) {
    const auto& rpc = handles.rpc();
    const conversation_rpc::ConversationRpcHandles* h = &rpc;
    const std::string* id = &conversation_id;
    const Json* approval = &event;
    auto job = [h, id, approval] {
        return persist_pending_approval_event(h->conversations, h->extensions, *id, *approval);
    };
    auto meta = co_await rpc::run_blocking(std::move(job));
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    event["pending_approvals_revision"] = meta->pending_approvals_revision;
    auto io = handles.server();
    if (!io) co_return Done();
    conversation_rpc::emit_transcript_notification(*io, rpc, method, std::move(event));
    co_await conversation_rpc::emit_meta_and_list_updated_to_namespace(*io, rpc, conversation_id, "meta_changed");
    co_return Done();
}

// A diff of a conversation that tracks edits: kept in the agent edit ledger,
// published into the inline ledger, shown to the host (its document state and
// the edited file) and announced on "/rpc/ui". Only the recording can fail the event; each later
// step logs its failure and the next one still runs.
asio::awaitable<Done> track_live_diff(const EventHandles& handles, const std::string& conversation_id,
                                      const Json& event) {
    const auto* h = &handles;
    const std::string* id = &conversation_id;
    const Json* diff_event = &event;
    auto record = [h, id, diff_event]() -> std::expected<std::optional<edits::TrackedAgentDiff>, RpcError> {
        auto recorded = h->agent_edits.record_live_diff(h->rpc().conversations, *id, *diff_event);
        if (!recorded) return std::unexpected(rpc::internal_rpc_error(recorded.error()));
        return std::move(*recorded);
    };
    auto recorded = co_await rpc::run_blocking(std::move(record));
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    if (!*recorded) co_return Done();
    const edits::TrackedAgentDiff& diff = **recorded;

    const auto* diff_ptr = &diff;
    auto publish_inline = [h, diff_ptr]() -> std::expected<Json, RpcError> {
        Json document_state;  // null: no file to show it in
        if (auto payload = edits::inline_publish_payload(*diff_ptr)) {
            if (auto published = h->inline_edits.publish(*payload); !published)
                log::warn(kEventsLog, "failed to publish live diff into inline agent edit ledger",
                          {{"error", published.error().message()}});
        }
        if (auto query = edits::inline_document_state_params(*diff_ptr)) {
            auto state = h->inline_edits.document_state(*query);
            if (!state) {
                log::warn(kEventsLog, "failed to build inline agent edit document state",
                          {{"error", state.error().message()}});
            } else if (!state->is_object()) {
                // Its type and size: a document state may carry file lines.
                log::warn(kEventsLog, "inline agent edit document state was not an object",
                          {{"value", std::string(state->type_name())}, {"bytes", std::to_string(state->dump().size())}});
            } else {
                document_state = std::move(*state);
            }
        }
        return document_state;
    };
    auto published = co_await rpc::run_blocking(std::move(publish_inline));
    if (!published)
        log::warn(kEventsLog, "failed to build inline agent edit document state", {{"error", published.error().message}});
    Json document_state = published ? std::move(*published) : Json();
    // To the host's editor (this may open the link to the host): the
    // document's inline state, then the notice of the edited file. Handles
    // built without the host sidebar client (tests of the fan-out alone)
    // have nobody to tell.
    if (handles.host) {
        if (document_state.is_object()) co_await host::publish_agent_edits(handles.host, std::move(document_state));
        Json notice = edits::sidebar_payload(diff);
        co_await host::emit_agent_edit(handles.host, std::move(notice));
    }

    if (auto io = handles.server()) ui_rpc::emit_rpc_notification(*io, "project.agentDiff.added", edits::agent_diff_json(diff));
    co_return Done();
}

}  // namespace

bool needs_shell_capture(const Json& event) {
    if (!event.is_object() || event.contains("shell_output")) return false;
    auto kind = event.find("type");
    if (kind == event.end()) kind = event.find("role");
    if (kind == event.end() || !kind->is_string()) return false;
    const auto& k = kind->get_ref<const std::string&>();
    return k == "shell" || k == "shell_begin" || k == "shell_delta" || k == "shell_end" || k == "command" ||
           k == "command_result";
}

asio::awaitable<Done> forward_adapter_live_event(const EventHandles& handles, Json raw) {
    // 1. The conversation; an event without one is dropped without a word.
    auto named = adapter_conversation_object(std::move(raw));
    if (!named) co_return Done();
    Json& event = named->event;

    // 2. The type, as sent.
    auto type_it = event.find("type");
    if (type_it == event.end() || !type_it->is_string())
        co_return std::unexpected(rpc::internal_rpc_error("adapter live event is missing type"));
    std::string type = type_it->get<std::string>();

    auto id = guarded_conversation_id(named->conversation_id);
    if (!id) co_return std::unexpected(std::move(id.error()));

    // 3. Shell output to disk; 4. the card's size bounds.
    if (auto captured = co_await capture_shell_output(handles, *id, event); !captured)
        co_return std::unexpected(std::move(captured.error()));
    sanitize_live_card_event(event);

    // 5, 6. Skipped types and types without a method stop here.
    if (should_skip_adapter_event_type(type)) co_return Done();
    auto method = notification_method_for_event_type(type);
    if (!method) co_return Done();

    const auto& rpc = handles.rpc();
    auto io = handles.server();

    // 7. The live projection; the event carries the revision it made, so a
    // client can tell which projection it belongs to.
    if (auto change = rpc.turn_projections.reduce_live(*id, event)) {
        event["projection_revision"] = change->revision;
        event["projection_generation"] = change->generation;
        if (io) conversation_rpc::emit_projection_change(*io, rpc, *change);
    }
    // 8. The card it landed in.
    rpc.turn_projections.decorate_live_event(*id, event);

    // 10. Approval requests are stored before they are shown. Ask-user
    // questions arrive over the MCP channel, which stores and shows them.
    if (type_is(type, "approval")) {
        auto request_method = event.find("request_method");
        if (request_method != event.end() && request_method->is_string() &&
            text::iequals_ascii(request_method->get_ref<const std::string&>(), kAskUserRequestMethod))
            co_return Done();
        co_return co_await forward_approval(handles, *id, *method, std::move(event));
    }

    // 9. A diff is tracked for review before it is announced.
    if (type_is(type, "diff")) {
        if (auto tracked = co_await track_live_diff(handles, *id, event); !tracked)
            co_return std::unexpected(std::move(tracked.error()));
    }

    // 11. Everything else (diffs included) goes out as its notification.
    if (io) conversation_rpc::emit_transcript_notification(*io, rpc, *method, std::move(event));
    co_return Done();
}

}  // namespace zel::server::events
