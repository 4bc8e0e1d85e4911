// The conversation lifecycle methods of "/rpc/conversations": get, create,
// update, select, delete and pins, the shell output window and the shell
// stub. They keep nothing between requests; every change is announced to
// the whole namespace through the emitters.
//
// "conversation.update" refuses an empty or unknown id rather than letting
// the store create a conversation that nobody asked for.
#pragma once

#include "server/conversation_rpc/conversation_rpc.hpp"

namespace zel::server::conversation_rpc {

// Runs a job that answers std::expected<T, RpcError> on the blocking pool;
// what it throws becomes -32603. (`run_blocking` is the same for jobs that
// answer Result<T>.)
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job>> answer_off_thread(Job job) {
    try {
        co_return co_await zel::blocking(std::move(job));
    } catch (...) {
        co_return std::unexpected(internal_rpc_error(std::current_exception()));
    }
}

// The lifecycle methods, the draft methods and the replay chunks join the table.
void add_lifecycle_methods(rpc::MethodTable& table, const Handles& handles);

}  // namespace zel::server::conversation_rpc
