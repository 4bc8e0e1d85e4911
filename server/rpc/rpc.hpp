// The one "rpc" service of the three RPC namespaces: JSON-RPC 2.0 requests
// arrive as the Socket.IO event "rpc" with an acknowledgement, are dispatched
// on their method name through a table, and the outcome goes back through
// the acknowledgement. Errors become JSON-RPC error responses here and only
// here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "jsonrpc/jsonrpc.hpp"
#include "sio/server.hpp"

namespace zel::server::rpc {

// What one method handler is given: the request and the socket it came on.
// A handler reaches the stores it needs through what its table captured.
struct Call {
    const jsonrpc::IncomingRequest& request;
    sio::Socket socket;
};

using Outcome = std::expected<nlohmann::json, jsonrpc::RpcError>;
using Method = std::function<boost::asio::awaitable<Outcome>(Call&)>;
// A namespace's methods by name.
using MethodTable = std::unordered_map<std::string, Method>;

// Serves "rpc" on `socket`: each payload that reads as a JSON-RPC request runs
// in a task of its own; a version other than "2.0" is answered -32600, a
// method not in `methods` -32601 ("Unsupported method: {m}"). A payload that
// is not a request gets no answer.
void serve(const sio::Socket& socket, std::shared_ptr<const MethodTable> methods);

}  // namespace zel::server::rpc
