/*
 * Answers each "rpc" Socket.IO event on a socket. serve installs a handler that passes every
 * payload to answer, which reads the first argument as a JSON-RPC request, checks its version,
 * finds its method in the shared table and awaits it. The outcome, a value or an RpcError, is
 * wrapped as a success or error response carrying the request's id and sent through the
 * acknowledgement when the client asked for one.
 */
#include "server/rpc/rpc.hpp"

#include "base/log.hpp"

namespace zel::server::rpc {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zel_server::rpc";

asio::awaitable<void> answer(std::shared_ptr<const MethodTable> methods, sio::Socket socket, sio::Json args,
                             sio::EventInfo info, sio::AckSender ack) {
    // An event with no arguments has nothing to read and gets no answer.
    if (args.empty()) co_return;
    auto request = jsonrpc::read_incoming_request(args[0], info.repeated_keys(0));
    if (!request) {
        log::debug(kTarget, "dropping an rpc payload that is not a request",
                   {{"nsp", socket.nsp()}, {"error", request.error().message()}});
        co_return;
    }
    Outcome outcome;
    if (request->jsonrpc != "2.0") {
        outcome = std::unexpected(jsonrpc::invalid_jsonrpc_version());
    } else if (auto it = methods->find(request->method); it == methods->end()) {
        outcome = std::unexpected(jsonrpc::unsupported_method(request->method));
    } else {
        Call call{*request, socket};
        // The handler runs even when no acknowledgement is wanted; only the reply is skipped.
        outcome = co_await it->second(call);
    }
    if (!ack.wanted()) co_return;
    // A failed acknowledgement (the client left) is dropped quietly.
    if (outcome)
        (void)ack.send(jsonrpc::to_ordered_json(jsonrpc::SuccessResponse::make(request->id, std::move(*outcome))));
    else
        (void)ack.send(jsonrpc::to_ordered_json(jsonrpc::ErrorResponse::make(request->id, std::move(outcome.error()))));
}

}  // namespace

void serve(const sio::Socket& socket, std::shared_ptr<const MethodTable> methods) {
    socket.on("rpc", [methods = std::move(methods)](sio::Socket s, sio::Json args, sio::EventInfo info,
                                                    sio::AckSender ack) {
        return answer(methods, std::move(s), std::move(args), std::move(info), std::move(ack));
    });
}

}  // namespace zel::server::rpc
