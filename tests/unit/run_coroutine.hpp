// Running a coroutine to its end from a test's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zel::test {

namespace detail {

// What a task ended with, shared with the coroutine that records it: a task
// given up by `run_until_done` may still end later on its io_context.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr thrown;

    bool ended() const { return value || thrown; }
    T take() {
        if (thrown) std::rethrow_exception(thrown);
        return std::move(*value);
    }
};

template <class T>
std::shared_ptr<Outcome<T>> spawn_recorded(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    auto body = [](std::shared_ptr<Outcome<T>> out, boost::asio::awaitable<T> task) -> boost::asio::awaitable<void> {
        try {
            out->value.emplace(co_await std::move(task));
        } catch (...) {
            out->thrown = std::current_exception();
        }
    };
    boost::asio::co_spawn(io, body(outcome, std::move(task)), boost::asio::detached);
    return outcome;
}

inline boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

}  // namespace detail

// Runs `task` on an io_context of its own until it and everything it started
// have finished, and gives its value; what it threw is thrown here.
template <class T>
T run_alone(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto outcome = detail::spawn_recorded(io, std::move(task));
    io.run();
    if (!outcome->ended()) throw std::runtime_error("the task never finished");
    return outcome->take();
}

inline void run_alone(boost::asio::awaitable<void> task) { run_alone(detail::finished(std::move(task))); }

// Runs `io` until `task` has finished and gives its value; what it threw is
// thrown here. Work it left on `io` stays queued there. A task still running
// after `limit` fails the test's step with an exception.
template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto outcome = detail::spawn_recorded(io, std::move(task));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!outcome->ended() && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    if (!outcome->ended()) throw std::runtime_error("the task did not finish in time");
    return outcome->take();
}

inline void run_until_done(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    run_until_done(io, detail::finished(std::move(task)), limit);
}

}  // namespace zel::test
