// Asynchronous helpers: the completion token that hands errors back as values,
// the blocking pool for file and process work, and spawning a task of its own
// whose failure is logged rather than lost.
#pragma once

#include <boost/asio/as_tuple.hpp>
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

// The completion token of an awaited operation whose error comes back in the
// result rather than thrown: `auto [ec, n] = co_await op(..., use_tuple);`.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The CPUs this process may run on (its affinity mask, as `taskset` or a
// container's cpuset narrows it), at least 1. `hardware_concurrency` counts
// every CPU online: more busy threads than usable CPUs only take turns on
// them, and each turn is a wake-up and a context switch.
unsigned usable_cpus();

// The process-wide pool for blocking work; started on first use with
// `blocking_pool_threads()` threads.
asio::thread_pool& blocking_pool();
unsigned blocking_pool_threads();
// Waits for running blocking jobs and stops the pool (process exit).
void stop_blocking_pool();

// Logs the failure of a spawned task; used by `spawn`.
void report_task_failure(const char* task, std::exception_ptr e);

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result: `auto bytes = co_await blocking(std::move(job));`. An
// exception thrown by `fn` is carried back and rethrown in the caller, never
// left to end the pool thread.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F fn) {
    using R = std::invoke_result_t<F>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    auto run = [](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
            auto ex = work.get_executor();
            std::exception_ptr error;
            Slot slot{};
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    slot = true;
                } else {
                    slot.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
            asio::post(ex, [handler = std::move(handler), error, slot = std::move(slot)]() mutable {
                std::move(handler)(error, std::move(slot));
            });
        });
    };
    auto slot = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Slot)>(
        std::move(run), asio::use_awaitable, std::move(fn));
    if constexpr (std::is_void_v<R>)
        (void)slot;
    else
        co_return std::move(*slot);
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
