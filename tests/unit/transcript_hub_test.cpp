// Tests for the transcript stream hub: per-conversation numbering (used up
// by publishes nobody follows), which notifications publish at all, ids in
// the store's sanitized form, a client replaced by a newer one, a client that
// fell behind, and a client whose writer is gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "server/transcript_stream/transcript_hub.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace transcript_hub_test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace zel::server::transcript_stream;

// Notice tasks the hub posts on io's executor run only when a test calls settle, so each test
// chooses when queued notices land.
struct TranscriptHub : ::testing::Test {
    asio::io_context io;
    TranscriptStreamHub hub;

    // Attaches on io's executor; the attachment holds the receiver, sender and connection id the
    // tests use.
    TranscriptAttachment attach(const std::string& client_id, std::optional<std::string> conversation_id) {
        auto a = hub.attach(client_id, conversation_id, io.get_executor());
        EXPECT_TRUE(a) << a.error().message();
        return std::move(*a);
    }

    // Runs the notice tasks that can go on now.
    void settle() {
        // After poll runs out of ready work the context counts as stopped, and a later poll does
        // nothing until restart.
        io.restart();
        io.poll();
    }

    // Takes every frame already queued without waiting for more.
    static std::vector<json> drain(FrameReceiver& receiver) {
        std::vector<json> out;
        while (auto frame = receiver.try_receive()) out.push_back(*frame->value);
        return out;
    }

    // Keeps only the sequence numbers of tag-6 event frames, skipping error frames such as tag
    // 255.
    static std::vector<uint64_t> sequences(const std::vector<json>& frames) {
        std::vector<uint64_t> out;
        for (const auto& f : frames)
            if (f[0] == 6) out.push_back(f[1]["sequence"].get<uint64_t>());
        return out;
    }
};

// Three publishes with no follower still use up 1..3, so the first frame the client sees is number
// 4; c2 counts from 1 on its own.
TEST_F(TranscriptHub, NumbersEachConversationFromOneAndCountsUnfollowedPublishes) {
    EXPECT_EQ(hub.sequence("c1"), 0u);
    for (int i = 0; i < 3; ++i) hub.publish("m", {{"conversation_id", "c1"}});
    EXPECT_EQ(hub.sequence("c1"), 3u);
    auto a = attach("client", "c1");
    hub.publish("turn/started", {{"conversation_id", "c1"}, {"x", 1.5}});
    hub.publish("other", {{"conversation_id", "c2"}});
    auto frames = drain(a.receiver);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], json::array({6, {{"sequence", 4},
                                          {"method", "turn/started"},
                                          {"params", {{"conversation_id", "c1"}, {"x", 1.5}}}}}));
    EXPECT_EQ(hub.sequence("c2"), 1u) << "numbering is per conversation";
}

TEST_F(TranscriptHub, WhichNotificationsPublish) {
    struct Case {
        const char* name;
        json params;
        bool reaches_c1;
    };
    // conversation_id is looked at first and conversationId only when the first key is absent; a
    // first key that is null or not a string blocks the fallback; padding is trimmed; a blank id
    // publishes nothing.
    const Case cases[] = {
        {"no id", {{"x", 1}}, false},
        {"not an object", json::array({"c1"}), false},
        {"snake case", {{"conversation_id", "c1"}}, true},
        {"camel case", {{"conversationId", "c1"}}, true},
        {"padded", {{"conversation_id", "  c1\t"}}, true},
        {"blank", {{"conversation_id", "   "}}, false},
        {"unusable snake case hides camel case", {{"conversation_id", 5}, {"conversationId", "c1"}}, false},
        {"null snake case hides camel case", {{"conversation_id", nullptr}, {"conversationId", "c1"}}, false},
        {"snake case wins", {{"conversation_id", "c2"}, {"conversationId", "c1"}}, false},
    };
    auto a = attach("client", "c1");
    // Counts only the cases that reach c1, since the others must not use up a number.
    uint64_t expected_sequence = 0;
    for (const auto& c : cases) {
        hub.publish("m", c.params);
        auto frames = drain(a.receiver);
        if (c.reaches_c1) ++expected_sequence;
        EXPECT_EQ(frames.size(), c.reaches_c1 ? 1u : 0u) << c.name;
        EXPECT_EQ(hub.sequence("c1"), expected_sequence) << c.name << ": a notification that does not publish uses up no number";
    }
}

TEST_F(TranscriptHub, ConversationIdsAreTheStoresSanitizedForm) {
    // "a b", "a/b", "a_b" and " _a?b_ " all name one conversation here, while "a-b" names another.
    auto hello_spelling = attach("a", std::string("a b"));
    auto subscribed = attach("b", std::nullopt);
    // subscribe picks a conversation later for a client attached without one, naming it by client
    // id and connection id.
    ASSERT_TRUE(hub.subscribe("b", subscribed.connection_id, "a/b"));
    auto other = attach("c", std::string("a-b"));

    hub.publish("m", {{"conversation_id", "a_b"}});
    hub.publish("m", {{"conversationId", " _a?b_ "}});
    EXPECT_EQ(sequences(drain(hello_spelling.receiver)), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(sequences(drain(subscribed.receiver)), (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(drain(other.receiver).empty()) << "a-b is another conversation";
    EXPECT_EQ(hub.sequence("a b"), 2u);
    // The counter lookup takes either spelling and finds the same count.
    EXPECT_EQ(hub.sequence("a_b"), 2u);
}

TEST_F(TranscriptHub, NoConversationNoEvents) {
    auto a = attach("client", std::nullopt);
    hub.publish("m", {{"conversation_id", "c1"}});
    hub.publish("m", {{"conversation_id", "unknown"}});  // what an empty id sanitizes to
    EXPECT_TRUE(drain(a.receiver).empty());
}

// A second attach with the same client id gets the next connection id; the first gets one fatal
// client_superseded notice and no events after it.
TEST_F(TranscriptHub, ANewerConnectionSupersedesTheOlder) {
    auto first = attach("same", "c1");
    auto second = attach("same", "c1");
    EXPECT_EQ(second.connection_id, first.connection_id + 1);
    hub.publish("m", {{"conversation_id", "c1"}});

    auto old_frames = drain(first.receiver);
    ASSERT_EQ(old_frames.size(), 1u) << "the replaced client gets its notice and nothing more";
    EXPECT_EQ(old_frames[0], json::array({255, {{"code", "client_superseded"},
                                                {"message", "A newer transcript stream connection replaced this client"},
                                                {"fatal", true}}}));
    EXPECT_EQ(sequences(drain(second.receiver)), (std::vector<uint64_t>{1}));

    // The replaced connection id can no longer subscribe, and its detach removes nothing, so the
    // newer client stays.
    auto stale = hub.subscribe("same", first.connection_id, "c2");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "transcript stream client is no longer current");
    hub.detach("same", first.connection_id);
    EXPECT_EQ(hub.client_count(), 1u) << "the older session's detach leaves the newer client";
    EXPECT_TRUE(hub.subscribe("same", second.connection_id, "c2"));
    hub.detach("same", second.connection_id);
    EXPECT_EQ(hub.client_count(), 0u);
}

TEST_F(TranscriptHub, SupersededNoticeWaitsForRoomInAFullQueue) {
    auto first = attach("same", "c1");
    // Fills the first client's queue to capacity, so the notice task cannot enqueue yet.
    for (size_t i = 0; i < TranscriptStreamHub::client_queue_capacity; ++i) hub.publish("m", {{"conversation_id", "c1"}});
    auto second = attach("same", "c1");
    settle();
    EXPECT_EQ(first.receiver.size(), TranscriptStreamHub::client_queue_capacity) << "no room for the notice yet";

    ASSERT_TRUE(first.receiver.try_receive());
    settle();
    // One frame was taken, so cap - 1 events remain and the notice fills the freed slot as the
    // last frame.
    auto frames = drain(first.receiver);
    ASSERT_EQ(frames.size(), TranscriptStreamHub::client_queue_capacity);
    EXPECT_EQ(frames.back()[1]["code"], "client_superseded") << "the notice follows every frame queued before it";
}

// slow is never drained while fast is drained after each publish; the publish after cap events
// finds slow's queue full and removes slow from the hub at once, but its notice waits until a slot
// frees.
TEST_F(TranscriptHub, AClientThatFellBehindIsDroppedAndToldOnceASlotFrees) {
    constexpr size_t cap = TranscriptStreamHub::client_queue_capacity;
    auto slow = attach("slow", "c1");
    auto fast = attach("fast", "c1");
    for (size_t i = 0; i < cap; ++i) {
        hub.publish("m", {{"conversation_id", "c1"}});
        drain(fast.receiver);
    }
    EXPECT_EQ(hub.client_count(), 2u) << "256 waiting frames are still within bounds";

    hub.publish("m", {{"conversation_id", "c1"}});  // number 257 finds the queue full
    EXPECT_EQ(hub.client_count(), 1u);
    settle();
    EXPECT_EQ(slow.receiver.size(), cap);
    hub.publish("m", {{"conversation_id", "c1"}});
    EXPECT_EQ(sequences(drain(fast.receiver)), (std::vector<uint64_t>{257, 258})) << "the others go on";

    auto first = slow.receiver.try_receive();  // the writer frees one slot
    ASSERT_TRUE(first);
    settle();
    auto frames = drain(slow.receiver);
    ASSERT_EQ(frames.size(), cap);
    // The first event was taken, so events 2..cap remain before the notice, and nothing published
    // after the drop follows it.
    EXPECT_EQ(sequences(frames).back(), cap) << "nothing after the drop reaches the dropped client";
    EXPECT_EQ(frames.back(), json::array({255, {{"code", "client_queue_overflow"},
                                                {"message", "Transcript stream client fell behind and must reconnect"},
                                                {"fatal", true}}}));
    EXPECT_FALSE(hub.subscribe("slow", slow.connection_id, "c1")) << "a dropped client's next request ends its session";
}

TEST_F(TranscriptHub, AClientWhoseWriterIsGoneIsRemovedSilentlyByTheNextPublish) {
    auto gone = attach("gone", "c1");
    auto elsewhere = attach("elsewhere", "c2");
    { auto writer_ends = std::move(gone.receiver); }
    hub.publish("m", {{"conversation_id", "c2"}});
    EXPECT_EQ(hub.client_count(), 2u) << "only a publish to its own conversation looks at it";
    hub.publish("m", {{"conversation_id", "c1"}});
    EXPECT_EQ(hub.client_count(), 1u);
    settle();
    // Nothing ran, so no notice task was posted.
    EXPECT_EQ(io.poll(), 0u) << "no notice task for a closed queue";
    EXPECT_EQ(gone.sender.try_send(OutboundFrame{}), zel::TrySend::closed);
}

TEST_F(TranscriptHub, ConcurrentPublishersNeverReorderOrRepeatNumbers) {
    // 4 × 60 = 240 frames stay under the 256-frame queue, so no drop interferes; the numbers must
    // arrive as 1..240 in order.
    constexpr int kThreads = 4, kEach = 60;  // 240 frames: within one queue
    auto a = attach("client", "c1");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < kEach; ++i) hub.publish("m", {{"conversation_id", "c1"}});
        });
    for (auto& t : threads) t.join();
    auto got = sequences(drain(a.receiver));
    ASSERT_EQ(got.size(), size_t{kThreads * kEach});
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 1);
}

// The epoch is the process id, a dash and a timestamp in nanoseconds.
TEST_F(TranscriptHub, ServerEpochIsPidAndNanoseconds) {
    const std::string& epoch = hub.server_epoch();
    auto dash = epoch.find('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_EQ(epoch.substr(0, dash), std::to_string(::getpid()));
    auto ns = epoch.substr(dash + 1);
    EXPECT_GE(ns.size(), 19u) << "nanoseconds since 1970 have 19 digits";
    EXPECT_EQ(ns.find_first_not_of("0123456789"), std::string::npos);
    // A leading zero would mean a padded or short timestamp.
    EXPECT_NE(ns[0], '0');
    // A copy must return the same string object, so copies share one hub state.
    TranscriptStreamHub copy = hub;
    EXPECT_EQ(&copy.server_epoch(), &epoch) << "copies share one hub";
}

}  // namespace
}  // namespace transcript_hub_test
