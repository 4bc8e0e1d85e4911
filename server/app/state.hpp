// The application state: the configuration and a shared handle on every
// store, built once at start-up.
//
// Only server/app/ sees this value whole. Each subsystem is handed the handles
// it uses (a store, the Socket.IO server), never the AppState itself.
#pragma once

#include "server/adapter/adapter_process.hpp"
#include "server/config/config.hpp"
#include "server/conversation_rpc/composer_sync.hpp"
#include "server/conversation_rpc/conversation_rpc.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/conversations/shell_output.hpp"
#include "server/edits/agent_edit_ledger.hpp"
#include "server/edits/inline_edit_ledger.hpp"
#include "server/events/ipc_clients.hpp"
#include "server/extensions/extension_registry.hpp"
#include "server/host/sidebar_ipc_store.hpp"
#include "server/projection/turn_projection.hpp"
#include "server/stoa/stoa.hpp"
#include "server/transcript_stream/transcript_hub.hpp"
#include "server/ui/ui_stores.hpp"

namespace zel::server {

// Members keep a fixed declaration order; the stores of other modules take
// their places among these as they are added.
// One value cloned into every handler and task: the configuration (a
// read-only copy) and shared handles on the stores, in the order the stores'
// owners list them.
struct AppState {
    AdapterSupervisor adapter;
    ExtensionRegistry extensions;
    StoaStore stoa;
    ServerConfig config;
    ConversationStore conversations;
    FocusedWindowStore focused_window;
    HostUiStore host_ui;
    ShellOutputStore shell_output;
    UiSelectionStore ui_selection;
    TurnProjectionStore turn_projections;
    transcript_stream::TranscriptStreamHub transcript_stream;
    ComposerSyncStore composer;
    // Counted up by every "conversation.list.updated"; starts at 0.
    conversation_rpc::ListRevision conversation_list_revision;
    // The sockets of "/ipc" whose secret was checked, and who owns each open
    // ask-user question.
    events::IpcClientStore ipc_clients;
    // The agent's recorded diffs per conversation, kept for review.
    edits::AgentEditLedger agent_edits;
    // The agent edits the host's editor shows inline, with their decisions.
    edits::InlineAgentEditLedger inline_edits;
    // The slot of the one sidebar link to the host application.
    host::SidebarIpcStore sidebar;

    // Builds every store. Never fails: a member that cannot be loaded is
    // logged and starts empty or default. The adapter runs on `adapter_ex`
    // (empty: on the context of whoever starts it).
    static AppState create(ServerConfig config, asio::any_io_executor adapter_ex = {});
};

}  // namespace zel::server
