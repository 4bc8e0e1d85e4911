/*
 * Serves "sidebar_rpc" for IPC clients: handle_sidebar_rpc checks the socket is a registered IPC
 * client, parses the method and params with sidebar_rpc_request_from_payload, refuses methods
 * outside the fixed list, and relays the rest through proxy_sidebar_rpc. Every outcome, success or
 * refusal, goes back only through the acknowledgement as an object with "ok", plus "method" once
 * the method is known.
 */
#include "server/events/sidebar_proxy.hpp"

#include <array>

#include "base/json.hpp"
#include "server/events/ipc_clients.hpp"
#include "server/host/sidebar_ipc.hpp"

namespace zel::server::events {
namespace {

using Json = nlohmann::json;

// The only methods is_allowed_sidebar_method lets through; adding one here exposes it to every IPC
// client.
constexpr std::array<std::string_view, 3> kAllowedSidebarMethods = {
    "sidebar.drafts.list",
    "sidebar.draft.clear",
    "sidebar.draftState.get",
};

}  // namespace

std::optional<std::pair<std::string, Json>> sidebar_rpc_request_from_payload(const Json& payload) {
    auto method = json::usable_text(payload, "method");
    if (!method) return std::nullopt;
    Json params = Json::object();
    if (auto it = payload.find("params"); it != payload.end()) {
        // Params present but not an object (null included) refuse the whole request, which the
        // handler reports as "method is required".
        if (!it->is_object()) return std::nullopt;
        params = *it;
    }
    return std::pair{std::move(*method), std::move(params)};
}

bool is_allowed_sidebar_method(std::string_view method) {
    for (auto allowed : kAllowedSidebarMethods)
        if (method == allowed) return true;
    return false;
}

boost::asio::awaitable<Result<Json>> proxy_sidebar_rpc(const EventHandles& handles, std::string method, Json params) {
    // With no host handle the call fails without trying to connect.
    if (!handles.host) co_return fail("sidebar_unavailable");
    co_return co_await host::proxy_sidebar_rpc(handles.host, std::move(method), std::move(params));
}

boost::asio::awaitable<void> handle_sidebar_rpc(Handles handles, sio::Socket socket, Json payload,
                                                sio::AckSender ack) {
    // Checked first, so an unregistered socket learns nothing about whether its method would have
    // been accepted.
    if (!handles->ipc_clients.contains(socket.id())) {
        acknowledge(ack, Json{{"ok", false}, {"error", "unauthorized"}});
        co_return;
    }
    auto request = sidebar_rpc_request_from_payload(payload);
    if (!request) {
        acknowledge(ack, Json{{"ok", false}, {"error", "method is required"}});
        co_return;
    }
    auto& [method, params] = *request;
    if (!is_allowed_sidebar_method(method)) {
        acknowledge(ack,
                    Json{{"ok", false}, {"error", "sidebar RPC method is not allowed from MCP IPC"}, {"method", method}});
        co_return;
    }
    auto result = co_await proxy_sidebar_rpc(*handles, method, std::move(params));
    if (result)
        acknowledge(ack, Json{{"ok", true}, {"method", method}, {"result", std::move(*result)}});
    else
        acknowledge(ack, Json{{"ok", false}, {"method", method}, {"error", result.error().message()}});
}

}  // namespace zel::server::events
