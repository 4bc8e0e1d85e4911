// Waiting in the tests: for a condition to come true, and for an io_context
// to run what is ready.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace zel::test {

// Polls `done` every 5 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs what is ready, without blocking on anything still waiting.
inline void settle(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

}  // namespace zel::test
