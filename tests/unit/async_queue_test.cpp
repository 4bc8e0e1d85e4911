// Tests for the bounded multi-sender queue: room and order, senders waiting
// for room, the receiver's end releasing them, and the end of all senders.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_queue.hpp"
#include "tests/unit/test_waits.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace async_queue_test {
namespace {

namespace asio = boost::asio;
using zel::AsyncReceiver;
using zel::AsyncSender;
using zel::TrySend;
using zel::test::settle;
using namespace std::chrono_literals;

// Takes the sender by value, so each spawned task holds its own sender handle for as long as it
// runs. It logs "sent" when send resolves true and "refused" when it resolves false, so a test can
// read from the log both whether and in what order waiting senders got in.
asio::awaitable<void> send_into(AsyncSender<int> sender, int value, std::vector<std::string>* log) {
    bool ok = co_await sender.send(value);
    log->push_back((ok ? "sent " : "refused ") + std::to_string(value));
}

// Loops until receive yields an empty optional, which the test below reaches only once every
// sender handle is gone. "end" is therefore logged after every item still queued.
asio::awaitable<void> receive_all(AsyncReceiver<int>* receiver, std::vector<std::string>* log) {
    for (;;) {
        auto item = co_await receiver->receive();
        if (!item) break;
        log->push_back("got " + std::to_string(*item));
    }
    log->push_back("end");
}

// With capacity 3 the fourth try_send reports full. One receive frees a slot, the copy fills it
// with 5, and the original then sees full for 6, so both handles count against one bound. Items
// come out 1, 2, 3, 5 and then nullopt once the queue is empty.
TEST(AsyncQueue, TrySendFillsToCapacityAndKeepsOrder) {
    auto [sender, receiver] = zel::make_async_queue<int>(3);
    EXPECT_EQ(sender.try_send(1), TrySend::sent);
    EXPECT_EQ(sender.try_send(2), TrySend::sent);
    EXPECT_EQ(sender.try_send(3), TrySend::sent);
    EXPECT_EQ(sender.try_send(4), TrySend::full);
    EXPECT_EQ(receiver.try_receive(), 1);
    AsyncSender<int> copy = sender;  // a second sender shares the bound
    EXPECT_EQ(copy.try_send(5), TrySend::sent);
    EXPECT_EQ(sender.try_send(6), TrySend::full);
    EXPECT_EQ(receiver.try_receive(), 2);
    EXPECT_EQ(receiver.try_receive(), 3);
    EXPECT_EQ(receiver.try_receive(), 5);
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

// With room for one item and 0 already queued, both spawned sends must wait. Each try_receive
// frees a slot and lets exactly one waiting sender in, first 1 and then 2, which is the order they
// were spawned.
TEST(AsyncQueue, WaitingSendersGetInOneByOneAsRoomFrees) {
    asio::io_context io;
    auto [sender, receiver] = zel::make_async_queue<int>(1);
    std::vector<std::string> log;
    ASSERT_EQ(sender.try_send(0), TrySend::sent);
    asio::co_spawn(io, send_into(sender, 1, &log), asio::detached);
    asio::co_spawn(io, send_into(sender, 2, &log), asio::detached);
    settle(io);
    EXPECT_TRUE(log.empty()) << "no room yet";

    EXPECT_EQ(receiver.try_receive(), 0);
    settle(io);
    EXPECT_EQ(log, (std::vector<std::string>{"sent 1"})) << "one slot freed, one sender in";
    EXPECT_EQ(receiver.try_receive(), 1);
    settle(io);
    EXPECT_EQ(log, (std::vector<std::string>{"sent 1", "sent 2"}));
    EXPECT_EQ(receiver.try_receive(), 2);
}

// shared_ptr items make the release visible. A use_count back at 1 shows the queue held its own
// copy of 7 and dropped it. The receiver is destroyed by moving it into a local of the inner
// block.
TEST(AsyncQueue, DroppingTheReceiverReleasesWaitingSendersAndDiscardsItems) {
    asio::io_context io;
    auto [sender, receiver] = zel::make_async_queue<std::shared_ptr<int>>(1);
    auto item = std::make_shared<int>(7);
    ASSERT_EQ(sender.try_send(item), TrySend::sent);
    std::optional<bool> waited;
    // The sender is copied into the lambda's parameter, so the coroutine frame owns a handle after
    // co_spawn returns and the lambda object is gone.
    auto wait_for_room = [](AsyncSender<std::shared_ptr<int>> s, std::optional<bool>* out) -> asio::awaitable<void> {
        *out = co_await s.send(std::make_shared<int>(8));
    };
    asio::co_spawn(io, wait_for_room(sender, &waited), asio::detached);
    settle(io);
    // The queue is full with 7, so the send of 8 is still pending here.
    EXPECT_FALSE(waited.has_value());

    { auto gone = std::move(receiver); }
    settle(io);
    ASSERT_TRUE(waited.has_value()) << "a sender waiting for room must not outlive the receiver";
    EXPECT_FALSE(*waited);
    EXPECT_EQ(item.use_count(), 1) << "queued items are released with the queue";
    EXPECT_EQ(sender.try_send(item), TrySend::closed);
    EXPECT_TRUE(sender.closed());
}

TEST(AsyncQueue, ReceiverDrainsThenEndsWhenEverySenderIsGone) {
    asio::io_context io;
    auto [sender, receiver] = zel::make_async_queue<int>(4);
    std::vector<std::string> log;
    AsyncSender<int> second = sender;
    ASSERT_EQ(sender.try_send(1), TrySend::sent);
    asio::co_spawn(io, receive_all(&receiver, &log), asio::detached);
    settle(io);
    EXPECT_EQ(log, (std::vector<std::string>{"got 1"}));

    // The queue stays open because `second` still shares it; only the reset on the later line lets
    // the receiver see the end.
    sender.reset();
    settle(io);
    EXPECT_EQ(log.back(), "got 1") << "one sender is still there";
    ASSERT_EQ(second.try_send(2), TrySend::sent);
    second.reset();
    settle(io);
    EXPECT_EQ(log, (std::vector<std::string>{"got 1", "got 2", "end"}));
}

// Each value is base + i with base t * 2000, so item / kPerSender names its sender. For example
// 4003 / 2000 = 2 marks sender 2's item 3. A value that is not above that sender's last one clears
// `ordered`.
TEST(AsyncQueue, SendersOnOtherThreadsLoseNothing) {
    constexpr int kPerSender = 2000;
    constexpr int kSenders = 4;
    asio::io_context io;
    auto [sender, receiver] = zel::make_async_queue<int>(8);
    std::vector<std::thread> threads;
    using Work = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int t = 0; t < kSenders; ++t) {
        contexts.push_back(std::make_unique<asio::io_context>());
        auto producer = [](AsyncSender<int> s, int base, Work work) -> asio::awaitable<void> {
            for (int i = 0; i < kPerSender; ++i) co_await s.send(base + i);
            work.reset();
        };
        // Each producer gets a work guard on its own context and resets it after its last send, so
        // that context's run returns once the producer ends.
        asio::co_spawn(*contexts.back(), producer(sender, t * kPerSender, asio::make_work_guard(*contexts.back())),
                       asio::detached);
    }
    // Once this handle is dropped, the producers' copies are the only senders left. receive can
    // then yield empty only after all four producers finish and their frames release those copies.
    sender.reset();
    // Threads start only after every producer is spawned. Each lambda captures a reference into
    // `contexts`, which no longer grows at this point.
    for (auto& c : contexts) threads.emplace_back([&c] { c->run(); });
    std::vector<int> last(kSenders, -1);
    int count = 0;
    bool ordered = true;
    // A receiver waiting on a notifier is no work of the context's own.
    auto work = asio::make_work_guard(io);
    auto consume = [&]() -> asio::awaitable<void> {
        while (auto item = co_await receiver.receive()) {
            int who = *item / kPerSender;
            ordered = ordered && *item > last[who];
            last[who] = *item;
            ++count;
        }
        // Dropping the guard after the loop ends lets io.run return.
        work.reset();
    };
    asio::co_spawn(io, consume(), asio::detached);
    io.run();
    // The joins come after io.run, when every item has been received and each producer has reset
    // its guard.
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, kPerSender * kSenders);
    EXPECT_TRUE(ordered) << "each sender's items arrive in the order it sent them";
}

}  // namespace
}  // namespace async_queue_test
