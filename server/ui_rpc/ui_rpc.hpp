// The "/rpc/ui" namespace: the handles its methods share, the method table
// and the notification emitter. The request frame (reading the request, one
// task per request, the version check, "Unsupported method") is the shared
// one of server/rpc; this module adds what the UI methods have in common.
//
// Each group of methods lives in a file of its own and joins the table
// through one `add_*_methods(table, handles)` function, declared here and
// called by `ui_methods`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "jsonrpc/jsonrpc.hpp"
#include "server/config/config.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/edits/agent_edit_ledger.hpp"
#include "server/edits/inline_edit_ledger.hpp"
#include "server/edits/project_git.hpp"
#include "server/host/host_handles.hpp"
#include "server/rpc/rpc.hpp"
#include "server/rpc/rpc_blocking.hpp"
#include "server/rpc/rpc_errors.hpp"
#include "server/ui/ui_stores.hpp"
#include "server/ui_rpc/agent_diff_review_locks.hpp"
#include "server/ui_rpc/ui_params.hpp"
#include "sio/server.hpp"

namespace zel::server::ui_rpc {

using Json = nlohmann::json;
using jsonrpc::RpcError;
using rpc::Outcome;
using rpc::internal_rpc_error;
using rpc::rpc_error;
using rpc::run_blocking;
using rpc::with_rpc_transport;

inline constexpr std::string_view namespace_path = "/rpc/ui";
// The log target of the namespace's modules.
inline constexpr std::string_view kUiRpcLog = "zel_server::ui_rpc";

// Application codes of the namespace, beside the JSON-RPC ones.
inline constexpr std::int64_t not_found_code = -32044;
inline constexpr std::int64_t agent_diff_mismatch_code = -32062;

// What the UI methods use; one shared copy serves every request of the
// namespace. The agent edit ledgers and the host sidebar store take their
// places here as the methods that use them land.
struct UiRpcHandles {
    ConversationStore conversations;
    UiSelectionStore ui_selection;
    HostUiStore host_ui;
    FocusedWindowStore focused_window;
    ServerConfig config;
    edits::AgentEditLedger agent_edits{};
    edits::InlineAgentEditLedger inline_edits{};
    // Serialises the review (look-up, revert, removal) of one conversation's
    // tracked diffs, so no diff is reverted twice.
    std::shared_ptr<AgentDiffReviewLocks> diff_review_locks = std::make_shared<AgentDiffReviewLocks>();
    // The local git actions with their time limits.
    edits::ProjectGit project_git{};
    // Remote git actions running now: each is a git process talking to a
    // remote for up to two minutes, so their number is capped.
    std::shared_ptr<std::atomic<unsigned>> remote_git_running = std::make_shared<std::atomic<unsigned>>(0);
    // The Socket.IO server the namespace lives in. Weak: the server owns the
    // namespace, which owns these handles.
    std::weak_ptr<const sio::Server> io;
    // The host sidebar client: the link to the host application and the
    // stores it keeps up to date.
    host::Handles host{};

    // The server while it runs; null once it is gone (shutdown).
    std::shared_ptr<const sio::Server> server() const { return io.lock(); }
};

using Handles = std::shared_ptr<const UiRpcHandles>;

// A method of the namespace: the shared handles and the call (request and
// requesting socket). Params are `call.request.params`, always an object.
using Handler = boost::asio::awaitable<Outcome> (*)(const UiRpcHandles&, rpc::Call&);

// Puts `handler` into `table` under `name`.
void add_method(rpc::MethodTable& table, const Handles& handles, std::string name, Handler handler);

// The handler of a method that reads nothing of the call but its params:
// `add_method(table, handles, name, from_call<method>)`.
template <boost::asio::awaitable<Outcome> (*Method)(const UiRpcHandles&, const Json&)>
boost::asio::awaitable<Outcome> from_call(const UiRpcHandles& handles, rpc::Call& call) {
    co_return co_await Method(handles, call.request.params);
}

// The method groups, each in a file of its own.
void add_project_git_methods(rpc::MethodTable& table, const Handles& handles);
void add_project_summary_methods(rpc::MethodTable& table, const Handles& handles);
void add_url_open_methods(rpc::MethodTable& table, const Handles& handles);
void add_filesystem_methods(rpc::MethodTable& table, const Handles& handles);
void add_view_host_methods(rpc::MethodTable& table, const Handles& handles);
void add_window_state_methods(rpc::MethodTable& table, const Handles& handles);
void add_host_project_methods(rpc::MethodTable& table, const Handles& handles);

// Every method of "/rpc/ui" by name.
rpc::MethodTable ui_methods(const Handles& handles);

// Pushes "rpc.notify" {"jsonrpc": "2.0", "method", "params"} to every socket
// of "/rpc/ui". Never fails its caller: a missing namespace or a failed emit
// is logged as a warning.
void emit_rpc_notification(const sio::Server& io, std::string_view method, Json params);

}  // namespace zel::server::ui_rpc
