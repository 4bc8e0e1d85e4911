// The step every RPC method takes to move file or process work off the I/O
// threads: run a job on the blocking pool and turn its failure into the
// JSON-RPC error the client gets.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "server/rpc/rpc_errors.hpp"

namespace zel::server::rpc {

// Runs a job returning Result<T> on the blocking pool: its value, its error
// as -32603 with the outermost message, or what it threw as -32603.
template <class F>
boost::asio::awaitable<std::expected<typename std::invoke_result_t<F>::value_type, jsonrpc::RpcError>>
run_blocking(F job) {
    using T = typename std::invoke_result_t<F>::value_type;
    using Out = std::expected<T, jsonrpc::RpcError>;
    std::exception_ptr thrown;
    std::optional<std::invoke_result_t<F>> result;
    try {
        result.emplace(co_await zel::blocking(std::move(job)));
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) co_return Out(std::unexpect, internal_rpc_error(thrown));
    if (!*result) co_return Out(std::unexpect, internal_rpc_error(result->error()));
    if constexpr (std::is_void_v<T>)
        co_return Out();
    else
        co_return Out(std::move(**result));
}

}  // namespace zel::server::rpc
