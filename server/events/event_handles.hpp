// What the adapter event fan-out, the approval response and the "/ipc"
// namespace use: the conversation namespace's handles (stores, transport,
// emitters), the adapter's event sink, the IPC client store and the agent
// edit ledgers.
#pragma once

#include <memory>

#include "server/adapter/adapter_events.hpp"
#include "server/conversation_rpc/conversation_rpc.hpp"
#include "server/edits/agent_edit_ledger.hpp"
#include "server/edits/inline_edit_ledger.hpp"
#include "server/events/ipc_clients.hpp"
#include "server/host/host_handles.hpp"
#include "sio/server.hpp"

namespace zel::server::events {

using Json = nlohmann::json;
using jsonrpc::RpcError;

struct EventHandles {
    // The stores, the configuration and the Socket.IO server, shared with
    // "/rpc/conversations".
    conversation_rpc::Handles conversation;
    AdapterEventSink adapter_events;
    IpcClientStore ipc_clients;
    // Where a live diff of a conversation that tracks edits is kept for
    // review, and its inline form for the host's editor.
    edits::AgentEditLedger agent_edits;
    edits::InlineAgentEditLedger inline_edits;
    // The host sidebar client, for the host's draft methods and the agent
    // edits shown in the host's editor.
    host::Handles host{};

    const conversation_rpc::ConversationRpcHandles& rpc() const { return *conversation; }
    // The server while it runs; null once it is gone (shutdown).
    std::shared_ptr<const sio::Server> server() const { return conversation->server(); }
};

using Handles = std::shared_ptr<const EventHandles>;

}  // namespace zel::server::events
