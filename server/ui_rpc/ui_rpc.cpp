/*
 * Builds the "/rpc/ui" method table and sends notifications to the namespace's sockets. Each table
 * entry holds its own copy of the shared handles pointer, and each call runs through run_method
 * with a further copy. ui_methods has every group add its methods to one table.
 */
#include "server/ui_rpc/ui_rpc.hpp"

#include <utility>

#include "base/log.hpp"
#include "server/ui_rpc/agent_diff_review.hpp"
#include "server/ui_rpc/agent_edit_methods.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;

// Takes the handles by value, so the coroutine frame keeps the shared handles alive until the
// handler finishes, even if the table entry is dropped meanwhile.
asio::awaitable<Outcome> run_method(Handles handles, Handler handler, rpc::Call& call) {
    co_return co_await handler(*handles, call);
}

}  // namespace

void add_method(rpc::MethodTable& table, const Handles& handles, std::string name, Handler handler) {
    // insert_or_assign lets a later registration under the same name replace the earlier one, so
    // the order of the add calls below decides any clash.
    table.insert_or_assign(std::move(name),
                           [handles, handler](rpc::Call& call) { return run_method(handles, handler, call); });
}

rpc::MethodTable ui_methods(const Handles& handles) {
    // The method groups join here as they land; a method not in the table is
    // answered "Unsupported method".
    rpc::MethodTable table;
    add_agent_edit_methods(table, handles);
    add_agent_diff_review_methods(table, handles);
    add_project_git_methods(table, handles);
    add_project_summary_methods(table, handles);
    add_url_open_methods(table, handles);
    add_filesystem_methods(table, handles);
    add_view_host_methods(table, handles);
    add_window_state_methods(table, handles);
    add_host_project_methods(table, handles);
    return table;
}

void emit_rpc_notification(const sio::Server& io, std::string_view method, Json params) {
    auto nsp = io.of(namespace_path);
    // Without the namespace there is nobody to notify; the caller is not told, only the log.
    if (!nsp) {
        log::warn(kUiRpcLog, "UI RPC namespace is unavailable for project event fanout");
        return;
    }
    jsonrpc::Notification notification{std::string(jsonrpc::version), std::string(method), std::move(params)};
    if (auto sent = nsp->broadcast("rpc.notify", jsonrpc::to_ordered_json(notification)); !sent)
        log::warn(kUiRpcLog, "failed to emit project event over UI RPC",
                  {{"error", sent.error().message()}, {"method", std::string(method)}});
}

}  // namespace zel::server::ui_rpc
