/*
 * Serves the four view and host-window methods. The view methods read and write the UI selection
 * store, and both answer through view_response, so view.set replies with the selection as the
 * store kept it. The host methods build their reply from the host handles; hostUi.recheck first
 * awaits a fresh status check, then builds the same reply hostUi.get gives and adds the recheck
 * result to it.
 */
#include "server/ui_rpc/view_host_methods.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "server/host/host_status.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;

asio::awaitable<Outcome> view_get(const UiRpcHandles& handles, rpc::Call&) {
    co_return view_response(handles.ui_selection.snapshot());
}

asio::awaitable<Outcome> view_set(const UiRpcHandles& handles, rpc::Call& call) {
    // Only a string counts as a view; the store trims it and keeps the view
    // it has for a blank one, and writes app_state.json either way.
    std::optional<std::string> view;
    // A missing or non-string view stays empty, and set_view is still called, with nothing.
    if (auto it = call.request.params.find("view"); it != call.request.params.end() && it->is_string())
        view = it->get<std::string>();
    // Only a given string is size-checked, and an oversize one fails before any blocking work.
    if (view)
        if (auto sized = check_ui_text_size("view", *view); !sized)
            co_return std::unexpected(rpc::invalid_params(sized.error().message()));
    // The store is captured by copy and the view by move, so the job owns all it touches.
    auto job = [store = handles.ui_selection, view = std::move(view)]() mutable { return store.set_view(std::move(view)); };
    auto selection = co_await run_blocking(std::move(job));
    if (!selection) co_return std::unexpected(std::move(selection.error()));
    co_return view_response(*selection);
}

asio::awaitable<Outcome> host_ui_get(const UiRpcHandles& handles, rpc::Call&) {
    co_return host::host_ui_response(*handles.host);
}

asio::awaitable<Outcome> host_ui_recheck(const UiRpcHandles& handles, rpc::Call&) {
    Json recheck = co_await host::recheck_status(handles.host);
    // The reply is read only after the recheck has finished.
    Json reply = host::host_ui_response(*handles.host);
    // The recheck result is attached only when the reply is an object.
    if (reply.is_object()) reply["recheck"] = std::move(recheck);
    co_return reply;
}

}  // namespace

Json view_response(const UiSelectionSnapshot& selection) {
    Json conversation = json::optional_text(selection.active_conversation);
    // The one conversation value goes under three keys, so clients reading any of those names see
    // the same id.
    return Json{{"active_view", selection.active_view},
                {"active_conversation", conversation},
                {"active_conversation_id", conversation},
                {"conversation_id", conversation},
                {"user_name", json::optional_text(selection.user_name)},
                {"transport", "rpc"}};
}

void add_view_host_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "view.get", &view_get);
    add_method(table, handles, "view.set", &view_set);
    add_method(table, handles, "hostUi.get", &host_ui_get);
    add_method(table, handles, "hostUi.recheck", &host_ui_recheck);
}

}  // namespace zel::server::ui_rpc
