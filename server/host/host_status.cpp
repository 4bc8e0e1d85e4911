/*
 * Builds the UI state sent to the web clients from the host's UI snapshot and the view selection,
 * and broadcasts it on "/rpc/ui". It also asks the host for its working directory over the sidebar
 * link. recheck_status drives that flow: ensure_client, then query_initial_cwd, whose directory
 * goes through update_project_root, which records the root and broadcasts.
 */
#include "server/host/host_status.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "server/host/host_payloads.hpp"
#include "server/host/sidebar_ipc.hpp"
#include "server/host/sidebar_rpc.hpp"

namespace zel::server::host {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUiNamespace = "/rpc/ui";

}  // namespace

Json host_ui_response(const HostHandles& host) {
    HostUiSnapshot ui = host.host_ui.snapshot();
    UiSelectionSnapshot selection = host.ui_selection.snapshot();
    // One value fills all three conversation keys, so a client reading any of the spellings sees
    // the same conversation.
    Json conversation = json::optional_text(selection.active_conversation);
    return Json{
        {"ok", true},
        {"host_ui",
         {{"show_close", ui.show_close},
          {"parent_origin", json::optional_text(ui.parent_origin)},
          {"ide_mode", ui.ide_mode},
          {"project_root", json::optional_text(ui.project_root)}}},
        {"active_view", selection.active_view},
        {"active_conversation", conversation},
        {"active_conversation_id", conversation},
        {"conversation_id", conversation},
        {"transport", "rpc"},
    };
}

void emit_host_ui_updated(const HostHandles& host) {
    auto io = host.server();
    if (!io) return;
    auto nsp = io->of(kUiNamespace);
    if (!nsp) return;
    jsonrpc::Notification notification{std::string(jsonrpc::version), "hostUi.updated", host_ui_response(host)};
    // A socket that cannot take it misses this one; the next update carries
    // the whole state again.
    (void)nsp->broadcast("rpc.notify", jsonrpc::to_ordered_json(notification));
}

Result<> update_project_root(const HostHandles& host, std::string_view cwd) {
    // There is no early return when the root is unchanged: every call broadcasts, and this body
    // always reports success.
    host.host_ui.set_project_root(std::string(cwd), true);
    emit_host_ui_updated(host);
    return {};
}

std::optional<std::string> cwd_from_value(const Json& value) {
    if (value.is_object()) {
        if (auto cwd = string_field(value, "cwd")) return cwd;
        // A "data" member ends the object's search, whatever its own search finds.
        if (auto data = value.find("data"); data != value.end()) return cwd_from_value(*data);
        return std::nullopt;
    }
    if (value.is_array()) {
        for (const auto& element : value)
            if (auto cwd = cwd_from_value(element)) return cwd;
    }
    return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string>>> query_initial_cwd(const HostHandles& host,
                                                                      const sio::Client& client) {
    auto result = co_await sidebar_rpc_call(client, "sidebar.cwd.get", Json::object());
    if (!result) co_return fail(std::move(result.error()));
    auto cwd = cwd_from_value(*result);
    // An answer that names no directory succeeds with nothing and leaves the recorded root as it
    // was.
    if (!cwd) co_return std::optional<std::string>();
    if (auto updated = update_project_root(host, *cwd); !updated) co_return fail(std::move(updated.error()));
    co_return cwd;
}

asio::awaitable<Json> recheck_status(Handles host) {
    auto client = co_await ensure_client(host);
    std::optional<std::string> cwd;
    if (client) {
        auto queried = co_await query_initial_cwd(*host, *client);
        if (queried) {
            cwd = std::move(*queried);
        } else {
            log::warn(kSidebarLog, "sidebar cwd_get failed", {{"error", queried.error().message()}});
            co_await host->sidebar.clear(*client);
        }
    }
    // Reached on every path, including no client and a failed query, so the web clients always get
    // the current state after a recheck.
    emit_host_ui_updated(*host);
    // "connected" reports only whether a client was obtained, so after a failed query it stays
    // true while "cwd" is empty.
    co_return Json{{"ok", true}, {"connected", client.has_value()}, {"cwd", json::optional_text(cwd)}};
}

}  // namespace zel::server::host
