#include "server/events/ipc_namespace.hpp"

#include <exception>

#include "base/async.hpp"
#include "server/events/ask_user.hpp"
#include "server/events/ipc_ask_user.hpp"
#include "server/events/ipc_clients.hpp"
#include "server/events/sidebar_proxy.hpp"

namespace zel::server::events {
namespace {

using Json = nlohmann::json;
namespace asio = boost::asio;

using IpcEventHandler = asio::awaitable<void> (*)(Handles, sio::Socket, Json, sio::AckSender);

// The event's one argument; an event sent without one reads as null.
Json first_arg(Json& args) {
    if (args.is_array() && !args.empty()) return std::move(args[0]);
    return Json(nullptr);
}

sio::EventHandler ipc_event(const Handles& handles, IpcEventHandler handler) {
    return [handles, handler](sio::Socket socket, Json args, sio::AckSender ack) {
        return handler(handles, std::move(socket), first_arg(args), std::move(ack));
    };
}

// The socket's secret check. The file is read (and made, the first time) on
// the blocking pool; a job that throws admits nobody.
asio::awaitable<bool> check_secret(std::optional<Json> auth) {
    auto job = [auth = std::move(auth)] { return ipc_auth_ok(auth ? *auth : Json(nullptr)); };
    try {
        co_return co_await zel::blocking(std::move(job));
    } catch (const std::exception&) {
        co_return false;
    }
}

// A leaving socket gives up its questions: each is invalidated for the web
// clients. Serialised with begin and cancel by the ask-user gate, so a begin
// that is still running stores its question first and it is invalidated here.
asio::awaitable<void> forget_ipc_client(Handles handles, std::string socket_id) {
    // Past the limit the owners are taken all the same: forgetting them must
    // not wait on a wedged holder, and each invalidation is safe on its own.
    auto gate = co_await handles->ipc_clients.lock_ask_user_gate(ask_user_gate_limit);
    auto owned = handles->ipc_clients.remove_client(socket_id);
    for (auto& owner : owned) {
        std::string reason(ask_user_reason_disconnected);
        (void)co_await invalidate_ask_user_interaction(*handles, std::move(owner.request_id), std::move(reason));
    }
}

asio::awaitable<void> connect_ipc_client(Handles handles, sio::Socket socket, std::optional<Json> auth) {
    if (!co_await check_secret(std::move(auth))) {
        socket.disconnect();
        co_return;
    }
    const std::string socket_id = socket.id();
    handles->ipc_clients.insert(socket_id);
    socket.on("ask_user_begin", ipc_event(handles, &handle_ask_user_begin));
    socket.on("ask_user_cancel", ipc_event(handles, &handle_ask_user_cancel));
    socket.on("ask_user_ack", ipc_event(handles, &handle_ask_user_ack));
    socket.on("sidebar_rpc", ipc_event(handles, &handle_sidebar_rpc));
    socket.on_disconnect([handles, socket_id](sio::Socket, sio::DisconnectReason) {
        return forget_ipc_client(handles, socket_id);
    });
    // A socket that left while its secret was being read never runs the
    // handler above; it must not stay among the admitted ones.
    if (!socket.connected()) handles->ipc_clients.remove_client(socket_id);
}

}  // namespace

sio::ConnectHandler register_ipc_namespace(Handles handles) {
    return [handles = std::move(handles)](sio::Socket socket, std::optional<Json> auth) {
        return connect_ipc_client(handles, std::move(socket), std::move(auth));
    };
}

}  // namespace zel::server::events
