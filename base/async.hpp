// Asynchronous helpers: the blocking pool for file and process work, and
// spawning a task of its own whose failure is logged rather than lost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zel {

namespace asio = boost::asio;

// The process-wide pool for blocking work; started on first use.
asio::thread_pool& blocking_pool();
// Waits for running blocking jobs and stops the pool (process exit).
void stop_blocking_pool();

// Logs the failure of a spawned task; used by `spawn`.
void report_task_failure(const char* task, std::exception_ptr e);

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result: `auto bytes = co_await blocking([&] { return read(...); });`
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F fn) {
    using R = std::invoke_result_t<F>;
    using Signature = std::conditional_t<std::is_void_v<R>, void(), void(R)>;
    auto run = [](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
            auto ex = work.get_executor();
            if constexpr (std::is_void_v<R>) {
                fn();
                asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
            } else {
                asio::post(ex, [handler = std::move(handler), r = fn()]() mutable { std::move(handler)(std::move(r)); });
            }
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(run), asio::use_awaitable,
                                                                            std::move(fn));
}

// Starts `task` as a task of its own on `ex`; an exception that escapes it is
// logged with the task's name.
template <class Executor, class Awaitable>
void spawn(const Executor& ex, Awaitable&& task, const char* name) {
    asio::co_spawn(ex, std::forward<Awaitable>(task), [name](std::exception_ptr e) {
        if (e) report_task_failure(name, e);
    });
}

}  // namespace zel
