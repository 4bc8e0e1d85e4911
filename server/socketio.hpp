// The Socket.IO side of the server: the server with the configured packet
// parser, the six namespaces in their order, and the JSON-RPC "rpc" service
// that the three RPC namespaces share.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "jsonrpc/jsonrpc.hpp"
#include "server/state.hpp"
#include "sio/server.hpp"

namespace zel::server::socketio {

// The shared Socket.IO handle given to the namespaces and start-up tasks.
using SocketIo = std::shared_ptr<sio::Server>;

// The Socket.IO server with the settings the clients are told, and the
// parser the configuration names.
SocketIo make_server(boost::asio::any_io_executor ex, const ServerConfig& config);

// Adds "/", "/appserver", "/ipc", "/rpc/conversations", "/rpc/settings" and
// "/rpc/ui", in this order, each with its connect handler.
void register_socket_namespaces(const SocketIo& io, std::shared_ptr<const AppState> state);

// What one JSON-RPC method handler is given.
struct RpcContext {
    const AppState& state;
    const jsonrpc::IncomingRequest& request;
    sio::Socket socket;
    const SocketIo& io;
};

using RpcOutcome = std::expected<nlohmann::json, jsonrpc::RpcError>;
using RpcMethod = std::function<boost::asio::awaitable<RpcOutcome>(RpcContext&)>;
using RpcMethods = std::unordered_map<std::string, RpcMethod>;

// Serves "rpc" on `socket`: each payload that reads as a JSON-RPC request runs
// in a task of its own; a version other than "2.0" is answered -32600, a
// method not in `methods` -32601, and the outcome goes back through the
// acknowledgement. A payload that is not a request gets no answer.
void serve_rpc(const sio::Socket& socket, std::shared_ptr<const AppState> state, SocketIo io,
               std::shared_ptr<const RpcMethods> methods);

}  // namespace zel::server::socketio
