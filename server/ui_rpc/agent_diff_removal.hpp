// What happens when a tracked agent diff leaves the agent edit ledger
// (accepted or rejected): every "/rpc/ui" client is told with
// "project.agentDiff.removed", and the diff's edit is taken out of the inline
// edit ledger and the host editor's inline review widget. Nothing here fails
// its caller: each failure is logged and the next step still runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/edits/agent_edit_ledger.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {

inline constexpr std::string_view agent_diff_removed_method = "project.agentDiff.removed";

// {"id", "conversation_id", "path", "abs", "rel", "repo_root"}, absent texts
// as null.
Json agent_diff_removed_params(const edits::TrackedAgentDiff& diff);

// Broadcasts the removal (when the server still runs), then clears the
// inline widget.
boost::asio::awaitable<void> emit_project_agent_diff_removed(const UiRpcHandles& handles,
                                                             const edits::TrackedAgentDiff& diff);

// Removes the diff's inline edit records, asks the host to clear the edit and
// publishes the document's new inline state to the host (over the link that
// is up, never opening one). Does nothing for a diff that names no file.
boost::asio::awaitable<void> clear_inline_agent_edit_widget(const UiRpcHandles& handles,
                                                            const edits::TrackedAgentDiff& diff);

}  // namespace zel::server::ui_rpc
