/*
 * Checks the adapter event sink, which keeps three logs (live, transcript, other), each capped at
 * its latest 512 events and read through snapshot(). It also checks subscriber queues, which see
 * only events pushed after they subscribe. When a producer co_awaits wait_for_room(), a full
 * lossless queue holds it until that queue drains to three quarters. A stuck reloadable queue is
 * instead overrun: it gets what was queued, one Overrun event, and then an end. Pushes that do not
 * await room always go straight in, and the Producer helper stands in for a reader that awaits
 * before each push.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "server/adapter/adapter_process.hpp"
#include "tests/unit/adapter_test_support.hpp"

namespace zel::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = AdapterJson;
using Kind = AdapterCapturedEvent::Kind;

// Live pushes 1 to 513 overflow the cap by one, so 1 is evicted and the log runs 2..513; the other
// and transcript logs are filled separately to show that each log has its own cap.
TEST(AdapterEventSink, EachLogKeepsItsLatest512OldestFirst) {
    AdapterEventSink sink;
    for (int i = 1; i <= 513; ++i) sink.push_live(Json(i));
    for (int i = 0; i < 2000; ++i) sink.push_other("adapter.stderr", Json{{"line", i}});
    sink.push_transcript(Json("t"));
    auto snap = sink.snapshot();
    ASSERT_EQ(snap.live.size(), 512u);
    EXPECT_EQ(snap.live.front(), Json(2));
    EXPECT_EQ(snap.live.back(), Json(513));
    // A flood of other events evicts only other events.
    ASSERT_EQ(snap.other.size(), 512u);
    EXPECT_EQ(snap.other.front().params["line"], 2000 - 512);
    EXPECT_EQ(snap.transcript, std::vector<Json>{Json("t")});
}

TEST(AdapterEventSink, SnapshotSerializesEveryKey) {
    AdapterEventSink sink;
    // Even an empty sink writes all three keys; the comparison is on the exact text, so the key
    // order and the method/params shape of other events are fixed.
    EXPECT_EQ(to_json(sink.snapshot()).dump(), R"({"live":[],"other":[],"transcript":[]})");
    sink.push_other("adapter.stdout.closed", Json::object());
    sink.push_live(Json{{"type", "x"}});
    EXPECT_EQ(to_json(sink.snapshot()).dump(),
              R"({"live":[{"type":"x"}],"other":[{"method":"adapter.stdout.closed","params":{}}],"transcript":[]})");
}

TEST(AdapterEventSink, SubscribersGetLaterEventsInOrderAndGoneOnesAreDropped) {
    AdapterEventSink sink;
    sink.push_live(Json("before"));  // logged, never delivered
    auto first = sink.subscribe_lossless();
    // Held in an optional so the test can destroy it partway through, which unsubscribes it.
    std::optional<AdapterEventReceiver> second = sink.subscribe_lossless();
    sink.push_live(Json(1));
    sink.push_transcript(Json(2));
    sink.push_other("m", Json(3));
    // Both subscribers get the three kinds interleaved in push order; Live and Transcript events
    // carry an empty method.
    const std::vector<AdapterCapturedEvent> want = {
        {Kind::Live, "", Json(1)}, {Kind::Transcript, "", Json(2)}, {Kind::Other, "m", Json(3)}};
    EXPECT_EQ(drain(first), want);
    EXPECT_EQ(drain(*second), want);

    // Destroying a receiver removes its queue, so the next push neither waits on it nor reaches
    // it.
    second.reset();
    sink.push_live(Json(4));
    EXPECT_EQ(drain(first), (std::vector<AdapterCapturedEvent>{{Kind::Live, "", Json(4)}}));
    // The live log holds before, 1 and 4, three entries; the transcript and other pushes went to
    // their own logs.
    EXPECT_EQ(sink.snapshot().live.size(), 3u);
}

TEST(AdapterEventSink, ReceiverWakesForEventsPushedFromOtherThreadsLosingNone) {
    AdapterEventSink sink;
    auto receiver = sink.subscribe_lossless();
    asio::io_context io;
    constexpr int per_thread = 5000;
    std::vector<int> seen_a, seen_b;
    bool done = false;
    // The consumer runs on this thread's io_context while two plain threads push, so receive()
    // must be woken from outside the context.
    auto consume = [&]() -> asio::awaitable<void> {
        for (int n = 0; n < 2 * per_thread; ++n) {
            auto e = co_await receiver.receive();
            // An empty result means the receiver ended; returning here leaves done false, which
            // fails the test.
            if (!e) co_return;
            (e->method == "a" ? seen_a : seen_b).push_back(e->params.get<int>());
        }
        done = true;
    };
    asio::co_spawn(io, consume(), asio::detached);
    std::thread a([&] {
        for (int i = 0; i < per_thread; ++i) sink.push_other("a", Json(i));
    });
    std::thread b([&] {
        for (int i = 0; i < per_thread; ++i) sink.push_other("b", Json(i));
    });
    // Twenty seconds only bounds a hang; run_for returns early once the consumer finishes and the
    // context has no work left.
    io.run_for(std::chrono::seconds(20));
    a.join();
    b.join();
    ASSERT_TRUE(done);
    // Each pushing thread's events arrive in its own order.
    ASSERT_EQ(seen_a.size(), static_cast<std::size_t>(per_thread));
    ASSERT_EQ(seen_b.size(), static_cast<std::size_t>(per_thread));
    for (int i = 0; i < per_thread; ++i) {
        EXPECT_EQ(seen_a[i], i);
        EXPECT_EQ(seen_b[i], i);
    }
}


// ---- Bounded lossless queues ------------------------------------------------------

// A producer as the readers of the child's output are: it waits for room
// before each event.
struct Producer {
    // This copy shares state with the test's sink, because the test's subscribers receive what
    // this producer pushes.
    AdapterEventSink sink;
    int total = 0;
    // Counts completed pushes; the tests poll it to see where the producer is held.
    int pushed = 0;

    asio::awaitable<void> run() {
        while (pushed < total) {
            // Suspends while a lossless queue is over its limit, so pushed stops advancing at that
            // limit.
            co_await sink.wait_for_room();
            sink.push_live(Json(pushed));
            ++pushed;
        }
    }
};

// Keeps the integer payloads of Live events and skips stderr lines and Overrun markers.
std::vector<int> live_values(const std::vector<AdapterCapturedEvent>& events) {
    std::vector<int> out;
    for (const auto& e : events)
        if (e.kind == Kind::Live) out.push_back(e.params.get<int>());
    return out;
}

TEST(AdapterEventSink, AFullQueueHoldsTheProducerUntilItIsDownToThreeQuartersLosingNothing) {
    // Queues hold 8 events, and the producer resumes only when the fullest lossless queue is down
    // to 6, three quarters of 8.
    AdapterEventSink sink(AdapterLosslessLimits{.events = 8, .bytes = 1 << 20, .stall = 10s});
    auto slow = sink.subscribe_lossless();
    auto fast = sink.subscribe_lossless();
    asio::io_context io;
    Producer producer{sink, 40};
    asio::co_spawn(io, producer.run(), asio::detached);
    std::vector<AdapterCapturedEvent> fast_got, slow_got;

    // The slow queue fills up: the producer stops at the limit.
    ASSERT_TRUE(run_until(io, [&] {
        // Draining fast on every round leaves slow as the only full queue.
        for (auto e : drain(fast)) fast_got.push_back(e);
        return producer.pushed == 8;
    }));
    // The extra run time shows the hold is not a timing accident: pushed stays at 8.
    io.run_for(50ms);
    EXPECT_EQ(producer.pushed, 8);
    // Down to 7: still held; down to 6 (three quarters): it goes on.
    slow_got.push_back(*slow.try_receive());
    io.run_for(50ms);
    EXPECT_EQ(producer.pushed, 8);
    slow_got.push_back(*slow.try_receive());
    // Slow is now at 6, so the producer goes on.
    ASSERT_TRUE(run_until(io, [&] { return producer.pushed > 8; }));

    // A slow but steady subscriber sets the pace and gets every event.
    ASSERT_TRUE(run_until(io, [&] {
        // Taking at most one event per round keeps slow near its limit, so slow sets the
        // producer's pace.
        if (auto e = slow.try_receive()) slow_got.push_back(*e);
        for (auto e : drain(fast)) fast_got.push_back(e);
        return producer.pushed == 40 && slow_got.size() == 40;
    }));
    EXPECT_EQ(live_values(slow_got), count_up(40));
    EXPECT_EQ(live_values(fast_got), count_up(40));
}

// A subscriber that stores what it gets has nowhere to read a missed event
// back from: however long it is stuck, the producer waits, and nothing is
// dropped or closed. The wait is logged once it passes the stall limit.
TEST(AdapterEventSink, ALosslessSubscriberHoldsTheProducerPastTheStallLimitLosingNothing) {
    // A limit of 4 events and a 100ms stall; the 600ms run below passes the stall limit six times
    // over.
    AdapterEventSink sink(AdapterLosslessLimits{.events = 4, .bytes = 1 << 20, .stall = 100ms});
    auto stuck = sink.subscribe_lossless();
    asio::io_context io;
    Producer producer{sink, 10};
    asio::co_spawn(io, producer.run(), asio::detached);

    log::init();
    log::set_filter("info");
    // Captures the log on stdout to check which messages the stall produced.
    testing::internal::CaptureStdout();
    io.run_for(600ms);
    // The producer is still held at the limit long after the stall limit.
    EXPECT_EQ(producer.pushed, 4);
    // Pushes that do not wait go in beyond the limit, never past an overrun.
    for (int i = 0; i < 10; ++i) sink.push_other("adapter.stderr", Json(i));
    io.run_for(100ms);
    std::vector<AdapterCapturedEvent> got;
    ASSERT_TRUE(run_until(io, [&] {
        if (auto e = stuck.try_receive()) got.push_back(*e);
        // 20 events: 10 live ones from the producer plus 10 stderr lines.
        return producer.pushed == 10 && got.size() == 20;
    }));
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("adapter output held back"), std::string::npos) << logged;
    // Only the held-back warning is logged; the overrun message belongs to reloadable queues.
    EXPECT_EQ(logged.find("cannot keep up"), std::string::npos) << logged;

    EXPECT_EQ(live_values(got), count_up(10));
    for (const auto& e : got) EXPECT_NE(e.kind, Kind::Overrun);
    // The 4 queued live events come first, then the stderr lines pushed while the producer waited,
    // then its remaining 6.
    EXPECT_EQ(got[4], (AdapterCapturedEvent{Kind::Other, "adapter.stderr", Json(0)}));
    // Every event was taken, so the queue is now empty.
    EXPECT_FALSE(stuck.try_receive());
}

TEST(AdapterEventSink, AStuckReloadableSubscriberIsOverrunAfterTheStallLimitAndKeepsWhatWasQueued) {
    // The reloadable queue is never drained; the lossless one is drained on every round, so only
    // the stuck queue can hold the producer.
    AdapterEventSink sink(AdapterLosslessLimits{.events = 4, .bytes = 1 << 20, .stall = 300ms});
    auto stuck = sink.subscribe_reloadable();
    auto steady = sink.subscribe_lossless();
    asio::io_context io;
    Producer producer{sink, 10};
    asio::co_spawn(io, producer.run(), asio::detached);
    std::vector<AdapterCapturedEvent> steady_got;

    log::init();
    log::set_filter("info");
    testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until(io, [&] {
        for (auto e : drain(steady)) steady_got.push_back(e);
        return producer.pushed == 10;
    }));
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string logged = testing::internal::GetCapturedStdout();
    // At least the 300ms stall: the producer waits at 4 until the stuck queue is overrun, which
    // releases it.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    // The overrun is logged at error level under the adapter target.
    EXPECT_NE(logged.find("ERROR zel_server::adapter: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("cannot keep up"), std::string::npos) << logged;

    // The stuck one gets what was queued, then the overrun, then nothing.
    const auto got = drain(stuck);
    // The 4 queued live events plus the Overrun marker.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(live_values(got), count_up(4));
    EXPECT_EQ(got.back().kind, Kind::Overrun);
    // The marker reports how many events the queue held at the overrun, 4 here.
    EXPECT_EQ(got.back().params["events"], 4);
    bool ended = false;
    // After the marker, receive() yields nothing, which ends the subscription.
    auto last = [&]() -> asio::awaitable<void> { ended = !(co_await stuck.receive()); };
    asio::co_spawn(io, last(), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return ended; }, 2s));

    // The other subscriber lost nothing, and a new subscription works.
    EXPECT_EQ(live_values(steady_got), count_up(10));
    // The sink stays usable after an overrun: a fresh reloadable subscriber gets new events.
    auto again = sink.subscribe_reloadable();
    sink.push_live(Json(10));
    EXPECT_EQ(live_values(drain(again)), std::vector<int>{10});
}

TEST(AdapterEventSink, PushesThatDoNotWaitOverrunAReloadableQueueAtTwiceItsLimit) {
    struct Case {
        const char* name;
        AdapterLosslessLimits limits;
        Json params;
        std::size_t fit;  // events that fit before the next overruns the queue
    };
    // 3000 characters; serialized with its quotes it is a little over 3000 bytes.
    const Json text(std::string(3000, 't'));
    // By count the limit of 4 events doubles to 8; by bytes the limit of 10000 doubles to 20000,
    // which fits six text events.
    const Case cases[] = {
        {"by count", {.events = 4, .bytes = 1 << 20, .stall = 10s}, Json(1), 8},
        // Each event is a little over 3000 bytes: six fit in twice 10000.
        {"by bytes", {.events = 1000, .bytes = 10000, .stall = 10s}, text, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterEventSink sink(c.limits);
        auto receiver = sink.subscribe_reloadable();
        auto lossless = sink.subscribe_lossless();
        // Pushes fit + 3 events without awaiting room: the first past the doubled limit overruns
        // the queue, and the two after it are not queued.
        for (std::size_t i = 0; i < c.fit + 3; ++i) sink.push_transcript(c.params);
        // A lossless queue keeps them all.
        EXPECT_EQ(drain(lossless).size(), c.fit + 3);
        const auto got = drain(receiver);
        // fit events, then one Overrun marker.
        ASSERT_EQ(got.size(), c.fit + 1);
        for (std::size_t i = 0; i < c.fit; ++i) EXPECT_EQ(got[i].params, c.params);
        EXPECT_EQ(got.back().kind, Kind::Overrun);
        // The events field counts what the queue held at the overrun, which equals fit.
        EXPECT_EQ(got.back().params["events"], c.fit);
        // The logs are not bounded by the subscribers.
        EXPECT_EQ(sink.snapshot().transcript.size(), c.fit + 3);
    }
}

TEST(AdapterEventSink, ASubscriberThatLeavesWhileFullReleasesTheProducer) {
    // A two-event queue; the producer aims for 5 and stops at 2.
    AdapterEventSink sink(AdapterLosslessLimits{.events = 2, .bytes = 1 << 20, .stall = 10s});
    std::optional<AdapterEventReceiver> leaving = sink.subscribe_lossless();
    asio::io_context io;
    Producer producer{sink, 5};
    asio::co_spawn(io, producer.run(), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return producer.pushed == 2; }));
    io.run_for(50ms);
    EXPECT_EQ(producer.pushed, 2);
    // Destroying the only full queue leaves nothing to wait on, so the producer pushes its last 3.
    leaving.reset();
    EXPECT_TRUE(run_until(io, [&] { return producer.pushed == 5; }, 1s));
}

}  // namespace
}  // namespace zel::server
