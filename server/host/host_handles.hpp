// What the host sidebar client uses: the stores it reads and changes, the
// sidebar link's slot, where the host listens, and the two operations on
// tracked agent diffs that the UI namespace owns (a decision made in the
// host's editor runs the same accept and reject as one made in the web
// client). One shared copy, built by the application at start-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "server/conversation_rpc/composer_sync.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/edits/agent_edit_ledger.hpp"
#include "server/edits/inline_edit_ledger.hpp"
#include "server/host/sidebar_ipc_store.hpp"
#include "server/rpc/rpc.hpp"
#include "server/ui/ui_stores.hpp"
#include "sio/server.hpp"

namespace zel::server::host {

using Json = nlohmann::json;

// Accept or reject of one tracked agent diff, given {"conversation_id",
// "diff_id", optional "cwd"}: the reply object, or the JSON-RPC error.
using AgentDiffDecision = std::function<boost::asio::awaitable<rpc::Outcome>(Json params)>;

struct AgentDiffDecisions {
    AgentDiffDecision accept;
    AgentDiffDecision reject;
};

struct HostHandles {
    SidebarIpcStore sidebar;
    HostUiStore host_ui;
    FocusedWindowStore focused_window;
    UiSelectionStore ui_selection;
    ConversationStore conversations;
    ComposerSyncStore composer;
    edits::AgentEditLedger agent_edits;
    edits::InlineAgentEditLedger inline_edits;
    // The host framework's base URL, no trailing "/", read once at start-up.
    std::string framework_url;
    // Filled by the application once the UI namespace exists, before any
    // host notification can arrive.
    std::shared_ptr<AgentDiffDecisions> decisions = std::make_shared<AgentDiffDecisions>();
    // The server of the web clients' namespaces. Weak: the server's
    // namespaces hold these handles.
    std::weak_ptr<const sio::Server> io;

    // The server while it runs; null once it is gone (shutdown).
    std::shared_ptr<const sio::Server> server() const { return io.lock(); }
};

using Handles = std::shared_ptr<const HostHandles>;

}  // namespace zel::server::host
