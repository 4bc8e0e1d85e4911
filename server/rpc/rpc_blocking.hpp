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

namespace detail {

template <class R>
struct BlockingReply {
    // A plain value: the reply as it is.
    using type = std::expected<R, jsonrpc::RpcError>;
};
template <class T, class E>
struct BlockingReply<std::expected<T, E>> {
    // Result<T> (its error becomes -32603) or a reply already.
    using type = std::expected<T, jsonrpc::RpcError>;
};

}  // namespace detail

// Runs `job` on the blocking pool and gives the reply it stands for: a plain
// value as it is; a Result<T>'s value, or its error as -32603 with the
// outermost message; a reply (std::expected<T, RpcError>) unchanged. What the
// job throws becomes -32603.
template <class F>
boost::asio::awaitable<typename detail::BlockingReply<std::invoke_result_t<F>>::type> run_blocking(F job) {
    using R = std::invoke_result_t<F>;
    using Out = typename detail::BlockingReply<R>::type;
    std::exception_ptr thrown;
    std::optional<R> result;
    try {
        result.emplace(co_await zel::blocking(std::move(job)));
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) co_return Out(std::unexpect, internal_rpc_error(thrown));
    if constexpr (std::is_same_v<R, Out>) {
        co_return std::move(*result);
    } else if constexpr (std::is_same_v<typename Out::value_type, R>) {
        co_return Out(std::move(*result));
    } else {
        if (!*result) co_return Out(std::unexpect, internal_rpc_error(result->error()));
        if constexpr (std::is_void_v<typename Out::value_type>)
            co_return Out();
        else
            co_return Out(std::move(**result));
    }
}

}  // namespace zel::server::rpc
