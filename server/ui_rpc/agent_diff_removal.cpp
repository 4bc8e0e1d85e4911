#include "server/ui_rpc/agent_diff_removal.hpp"

#include <utility>

#include "base/log.hpp"
#include "server/edits/agent_diff_payloads.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Where the host's inline edit requests would go; logged with each request
// that finds no host client.
constexpr std::string_view kSidebarNamespace = "/sidebar_ipc";
constexpr std::string_view kSidebarSocketPath = "/ui_ipc_ws/socket.io/";

void log_no_host_client(std::string_view message, std::string_view method, const Json& payload) {
    log::warn(kUiRpcLog, message,
              {{"namespace", std::string(kSidebarNamespace)},
               {"socket_path", std::string(kSidebarSocketPath)},
               {"event", "rpc"},
               {"method", std::string(method)},
               {"payload", payload.dump()}});
}

// The document state holds the edits' hunks, file lines among them; a log
// line carries its uri and sizes only.
Json document_state_summary(const Json& state) {
    auto count = [&](const char* key) {
        auto it = state.find(key);
        return it != state.end() && it->is_array() ? it->size() : 0;
    };
    return Json{{"uri", state.value("uri", Json(nullptr))},
                {"ledgerRevision", state.value("ledgerRevision", Json(nullptr))},
                {"sources", count("sources")},
                {"edits", count("edits")}};
}

}  // namespace

Json agent_diff_removed_params(const edits::TrackedAgentDiff& diff) {
    return Json{{"id", diff.id},
                {"conversation_id", diff.conversation_id},
                {"path", optional_text(diff.path)},
                {"abs", optional_text(diff.abs)},
                {"rel", optional_text(diff.rel)},
                {"repo_root", optional_text(diff.repo_root)}};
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

    auto clear = [ledger = handles.inline_edits, filter = *payload]() { return ledger.clear(filter); };
    if (auto cleared = co_await run_blocking(std::move(clear)); !cleared)
        log::warn(kUiRpcLog, "inline agent edit ledger clear failed after project diff removal",
                  {{"error", cleared.error().message}});

    co_await clear_agent_edits(*payload);

    // Present whenever the clear payload is: both need the file's URI.
    auto query = edits::inline_document_state_params(diff);
    if (!query) co_return;
    auto read_state = [ledger = handles.inline_edits, query = std::move(*query)]() {
        return ledger.document_state(query);
    };
    auto state = co_await run_blocking(std::move(read_state));
    if (!state) {
        log::warn(kUiRpcLog, "failed to publish inline agent edit document state after clear",
                  {{"error", state.error().message}});
    } else if (!state->is_object()) {
        log::warn(kUiRpcLog, "inline agent edit document state was not an object after clear",
                  {{"value", state->dump()}});
    } else {
        co_await publish_agent_edits_with_current_client(*state);
    }
}

asio::awaitable<void> clear_agent_edits(const Json& payload) {
    log_no_host_client("cannot send sidebar.agentEdits.clear RPC because sidebar IPC client is unavailable",
                       "sidebar.agentEdits.clear", payload);
    co_return;
}

asio::awaitable<void> publish_agent_edits_with_current_client(const Json& document_state) {
    log_no_host_client("cannot send sidebar.agentEdits.publish RPC because sidebar IPC client is unavailable",
                       "sidebar.agentEdits.publish", document_state_summary(document_state));
    co_return;
}

}  // namespace zel::server::ui_rpc
