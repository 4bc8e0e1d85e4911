/*
 * Announces that a tracked agent diff has left the ledger and removes its inline traces.
 * emit_project_agent_diff_removed sends the notification only when a server handle exists, then
 * always runs clear_inline_agent_edit_widget. That clear removes the diff's records from the
 * inline edit ledger, asks the host to clear them, and reads back the document's inline state to
 * publish it to the host. Ledger work runs on the blocking pool through run_blocking, and the
 * steps run in that order.
 */
#include "server/ui_rpc/agent_diff_removal.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "server/edits/agent_diff_payloads.hpp"
#include "server/host/agent_edit_publication.hpp"
#include "server/host/sidebar_rpc.hpp"

namespace zel::server::ui_rpc {

namespace asio = boost::asio;

Json agent_diff_removed_params(const edits::TrackedAgentDiff& diff) {
    return Json{{"id", diff.id},
                {"conversation_id", diff.conversation_id},
                {"path", json::optional_text(diff.path)},
                {"abs", json::optional_text(diff.abs)},
                {"rel", json::optional_text(diff.rel)},
                {"repo_root", json::optional_text(diff.repo_root)}};
}

asio::awaitable<void> emit_project_agent_diff_removed(const UiRpcHandles& handles,
                                                      const edits::TrackedAgentDiff& diff) {
    // Without the server (shutdown) there is nobody to tell, but the inline
    // ledger still loses the edit.
    if (auto io = handles.server()) emit_rpc_notification(*io, agent_diff_removed_method, agent_diff_removed_params(diff));
    co_await clear_inline_agent_edit_widget(handles, diff);
}

asio::awaitable<void> clear_inline_agent_edit_widget(const UiRpcHandles& handles,
                                                     const edits::TrackedAgentDiff& diff) {
    auto payload = edits::inline_clear_payload(diff);
    if (!payload) co_return;

    // The job captures the ledger handle and the filter by value rather than referring to handles
    // or the payload, so it carries its own data onto the blocking pool.
    auto clear = [ledger = handles.inline_edits, filter = *payload]() { return ledger.clear(filter); };
    // A failed ledger clear is only logged; the host clear and the state publish below still run.
    if (auto cleared = co_await run_blocking(std::move(clear)); !cleared)
        log::warn(kUiRpcLog, "inline agent edit ledger clear failed after project diff removal",
                  {{"error", cleared.error().message}});

    // Handles built without the host sidebar client (tests of this
    // namespace alone) have nobody to tell.
    if (handles.host) co_await host::clear_agent_edits(*handles.host, *payload);

    // Present whenever the clear payload is: both need the file's URI.
    auto query = edits::inline_document_state_params(diff);
    if (!query) co_return;
    auto read_state = [ledger = handles.inline_edits, query = std::move(*query)]() {
        return ledger.document_state(query);
    };
    // The state is read only after the clear, so the host receives what remains on the document
    // without the removed edit.
    auto state = co_await run_blocking(std::move(read_state));
    if (!state) {
        log::warn(kUiRpcLog, "failed to publish inline agent edit document state after clear",
                  {{"error", state.error().message}});
    } else if (!state->is_object()) {
        log::warn(kUiRpcLog, "inline agent edit document state was not an object after clear",
                  {{"value", host::log_preview(*state)}});
    } else if (handles.host) {
        co_await host::publish_agent_edits_with_current_client(*handles.host, std::move(*state));
    }
}

}  // namespace zel::server::ui_rpc
