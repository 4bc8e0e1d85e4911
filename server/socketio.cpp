/*
 * Builds the Socket.IO server with the parser the configuration picks, attaches a connect handler
 * to each namespace, and provides the shared "rpc" dispatcher. serve_rpc installs a handler whose
 * lambda owns the state, the server handle and the method table. Each event goes to answer, which
 * reads the first argument as a JSON-RPC request, checks its version and method, runs the method
 * with an RpcContext, and returns the outcome through the acknowledgement. The RPC namespaces get
 * a server handle locked from a weak pointer at connect time.
 */
#include "server/socketio.hpp"

#include "base/log.hpp"
#include "server/conversation_rpc.hpp"
#include "server/settings_rpc.hpp"
#include "server/stoa.hpp"
#include "server/ui_rpc.hpp"

namespace zel::server::socketio {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zel_server::socketio";

// Only args[0] is read, together with the event's repeated-key record for that argument; any
// further arguments are ignored.
asio::awaitable<void> answer(std::shared_ptr<const AppState> state, SocketIo io,
                             std::shared_ptr<const RpcMethods> methods, sio::Socket socket, sio::Json args,
                             sio::EventInfo info, sio::AckSender ack) {
    if (args.empty()) co_return;
    auto request = jsonrpc::read_incoming_request(args[0], info.repeated_keys(0));
    if (!request) {
        log::debug(kTarget, "dropping an rpc payload that is not a request",
                   {{"nsp", socket.nsp()}, {"error", request.error().message()}});
        co_return;
    }
    RpcOutcome outcome;
    if (request->jsonrpc != "2.0") {
        outcome = std::unexpected(jsonrpc::invalid_jsonrpc_version());
    } else if (auto it = methods->find(request->method); it == methods->end()) {
        outcome = std::unexpected(jsonrpc::unsupported_method(request->method));
    } else {
        // The context only references state, request and io, which stay alive in this coroutine
        // frame across the co_await.
        RpcContext ctx{*state, *request, socket, io};
        outcome = co_await it->second(ctx);
    }
    // The method has already run even when no acknowledgement is wanted; only the reply is
    // skipped.
    if (!ack.wanted()) co_return;
    // A failed acknowledgement (the client left) is dropped quietly.
    if (outcome)
        (void)ack.send(jsonrpc::to_ordered_json(jsonrpc::SuccessResponse::make(request->id, std::move(*outcome))));
    else
        (void)ack.send(jsonrpc::to_ordered_json(jsonrpc::ErrorResponse::make(request->id, std::move(outcome.error()))));
}

}  // namespace

SocketIo make_server(asio::any_io_executor ex, const ServerConfig& config) {
    sio::ServerOptions options;
    // Any serializer other than MessagePack selects the JSON parser.
    options.parser =
        config.socketio_serializer == SocketIoSerializer::MessagePack ? sio::ParserKind::msgpack : sio::ParserKind::json;
    return std::make_shared<sio::Server>(std::move(ex), options);
}

void serve_rpc(const sio::Socket& socket, std::shared_ptr<const AppState> state, SocketIo io,
               std::shared_ptr<const RpcMethods> methods) {
    socket.on("rpc", [state = std::move(state), io = std::move(io), methods = std::move(methods)](
                         sio::Socket s, sio::Json args, sio::EventInfo info, sio::AckSender ack) {
        return answer(state, io, methods, std::move(s), std::move(args), std::move(info), std::move(ack));
    });
}

void register_socket_namespaces(const SocketIo& io, std::shared_ptr<const AppState> state) {
    // Capturing a weak pointer keeps the handlers from owning the server; handle() locks it at
    // each connection and yields null once the server is gone.
    std::weak_ptr<sio::Server> weak = io;
    auto handle = [weak] { return weak.lock(); };
    // The root namespace accepts connections and registers no events.
    io->add_namespace("/", [](sio::Socket, std::optional<sio::Json>) -> asio::awaitable<void> { co_return; });
    io->add_namespace("/appserver", [state](sio::Socket s, std::optional<sio::Json>) {
        return stoa::register_appserver_namespace(std::move(s), state);
    });
    // The MCP channel registers its events here once it exists; until then a
    // client may join and is left alone.
    io->add_namespace("/ipc", [](sio::Socket, std::optional<sio::Json>) -> asio::awaitable<void> { co_return; });
    io->add_namespace("/rpc/conversations", [state, handle](sio::Socket s, std::optional<sio::Json>) {
        return conversation_rpc::register_conversations_rpc_namespace(std::move(s), state, handle());
    });
    io->add_namespace("/rpc/settings", [state, handle](sio::Socket s, std::optional<sio::Json>) {
        return settings_rpc::register_settings_rpc_namespace(std::move(s), state, handle());
    });
    io->add_namespace("/rpc/ui", [state, handle](sio::Socket s, std::optional<sio::Json>) {
        return ui_rpc::register_ui_rpc_namespace(std::move(s), state, handle());
    });
}

}  // namespace zel::server::socketio
