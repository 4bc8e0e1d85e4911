#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>
#include <vector>

#include "server/adapter/adapter_process.hpp"

namespace zel::server {
namespace {

namespace asio = boost::asio;
using Json = AdapterJson;
using Kind = AdapterCapturedEvent::Kind;

std::vector<AdapterCapturedEvent> drain(AdapterEventReceiver& r) {
    std::vector<AdapterCapturedEvent> out;
    while (auto e = r.try_receive()) out.push_back(std::move(*e));
    return out;
}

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
    std::optional<AdapterEventReceiver> second = sink.subscribe_lossless();
    sink.push_live(Json(1));
    sink.push_transcript(Json(2));
    sink.push_other("m", Json(3));
    const std::vector<AdapterCapturedEvent> want = {
        {Kind::Live, "", Json(1)}, {Kind::Transcript, "", Json(2)}, {Kind::Other, "m", Json(3)}};
    EXPECT_EQ(drain(first), want);
    EXPECT_EQ(drain(*second), want);

    second.reset();
    sink.push_live(Json(4));
    EXPECT_EQ(drain(first), (std::vector<AdapterCapturedEvent>{{Kind::Live, "", Json(4)}}));
    EXPECT_EQ(sink.snapshot().live.size(), 3u);
}

TEST(AdapterEventSink, ReceiverWakesForEventsPushedFromOtherThreadsLosingNone) {
    AdapterEventSink sink;
    auto receiver = sink.subscribe_lossless();
    asio::io_context io;
    constexpr int per_thread = 5000;
    std::vector<int> seen_a, seen_b;
    bool done = false;
    auto consume = [&]() -> asio::awaitable<void> {
        for (int n = 0; n < 2 * per_thread; ++n) {
            auto e = co_await receiver.receive();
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

}  // namespace
}  // namespace zel::server
