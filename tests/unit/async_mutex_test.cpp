// The task mutex: held across a suspension it keeps other tasks out, hands
// over in queue order, and a waiter that gives up never strands the others.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/async_mutex.hpp"
#include "tests/unit/test_waits.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace async_mutex_test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using zel::AsyncMutex;
using zel::test::settle;

// Takes the lock, notes it, holds it across a timer, notes the release.
asio::awaitable<void> hold(AsyncMutex* m, std::string name, std::chrono::milliseconds for_, std::vector<std::string>* log) {
    auto guard = co_await m->lock();
    if (!guard) {
        log->push_back(name + " gave up");
        co_return;
    }
    log->push_back(name + " in");
    asio::steady_timer t(co_await asio::this_coro::executor, for_);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    log->push_back(name + " out");
}

// Waits for the lock at most `limit`.
asio::awaitable<void> try_for(AsyncMutex* m, std::string name, std::chrono::milliseconds limit,
                              std::vector<std::string>* log) {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto which = co_await (m->lock() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 0 && std::get<0>(which)) {
        log->push_back(name + " in");
    } else {
        log->push_back(name + " gave up");
    }
}

TEST(AsyncMutex, HoldersNeverOverlapAndTakeTurnsInOrder) {
    asio::io_context io;
    AsyncMutex m;
    std::vector<std::string> log;
    for (const char* name : {"a", "b", "c"}) {
        auto task = hold(&m, name, 20ms, &log);
        zel::spawn(io.get_executor(), std::move(task), "hold");
    }
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndTheGuardReleases) {
    AsyncMutex m;
    auto first = m.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(m.try_lock());
    first->unlock();
    EXPECT_FALSE(first->owns_lock());
    auto second = m.try_lock();
    EXPECT_TRUE(second);
}

// A queued waiter that gives up leaves; the one behind it still gets the
// lock as soon as the holder lets go.
TEST(AsyncMutex, AWaiterThatGivesUpStrandsNobody) {
    asio::io_context io;
    AsyncMutex m;
    std::vector<std::string> log;
    auto holder = hold(&m, "holder", 60ms, &log);
    zel::spawn(io.get_executor(), std::move(holder), "hold");
    settle(io);
    auto quitter = try_for(&m, "quitter", 10ms, &log);
    zel::spawn(io.get_executor(), std::move(quitter), "try");
    auto patient = try_for(&m, "patient", 2000ms, &log);
    zel::spawn(io.get_executor(), std::move(patient), "try");
    const auto t0 = std::chrono::steady_clock::now();
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"holder in", "quitter gave up", "holder out", "patient in"}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

}  // namespace
}  // namespace async_mutex_test
