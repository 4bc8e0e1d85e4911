#include "server/events/fanout.hpp"
#include "tests/unit/events_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "tests/unit/adapter_test_support.hpp"

namespace zel::server::events {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

Json delta(const char* shell, int n) {
    Json event = {{"type", "shell_delta"}, {"n", n}};
    if (shell) event["shell_output"] = {{"id", shell}};
    return event;
}

struct Taken {
    std::string conversation;
    std::string shell;
    int n;
    bool operator==(const Taken&) const = default;
};

std::vector<Taken> drain(PendingShellOutput& pending) {
    std::vector<Taken> out;
    for (auto& e : pending.take()) out.push_back({e.conversation_id, e.shell_output_id, e.event["n"].get<int>()});
    return out;
}

// One entry per conversation and shell, holding the latest delta, in the order
// each key first arrived; a take empties the list.
TEST(PendingShellOutputTest, CoalescesByConversationAndShell) {
    PendingShellOutput pending;
    EXPECT_TRUE(pending.take().empty());

    pending.put("c1", delta("A", 1));
    pending.put("c1", delta("B", 2));
    pending.put("c1", delta("A", 3));
    pending.put("c2", delta("A", 4));  // the same shell id elsewhere is its own entry
    pending.put("c1", delta("B", 5));
    EXPECT_EQ(pending.size(), 3u);
    EXPECT_EQ(drain(pending), (std::vector<Taken>{{"c1", "A", 3}, {"c1", "B", 5}, {"c2", "A", 4}}));
    EXPECT_TRUE(pending.empty());

    // After a take the order starts afresh.
    pending.put("c1", delta("B", 6));
    pending.put("c1", delta("A", 7));
    EXPECT_EQ(drain(pending), (std::vector<Taken>{{"c1", "B", 6}, {"c1", "A", 7}}));

    // Deltas whose summary has no string id share the empty id and coalesce.
    pending.put("c1", delta(nullptr, 8));
    Json numbered = delta(nullptr, 9);
    numbered["shell_output"] = {{"id", 12}};
    pending.put("c1", numbered);
    Json bare = {{"type", "shell_delta"}, {"shell_output", "x"}, {"n", 10}};
    pending.put("c1", bare);
    EXPECT_EQ(drain(pending), (std::vector<Taken>{{"c1", "", 10}}));
}

TEST(PendingShellOutputTest, OnlyTheExactTypeIsBuffered) {
    struct Case {
        const char* event;
        bool buffered;
    } cases[] = {
        {R"({"type": "shell_delta"})", true},
        {R"({"type": "shell_delta", "conversation_id": 5})", true},
        {R"({"type": " shell_delta"})", false},
        {R"({"type": "Shell_delta"})", false},
        {R"({"type": "shell_end"})", false},
        {R"({"role": "shell_delta"})", false},
        {R"({"type": ["shell_delta"]})", false},
        {R"(["shell_delta"])", false},
        {R"("shell_delta")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_shell_delta(Json::parse(c.event)), c.buffered) << c.event;
}

TEST(PendingShellOutputTest, ImportConversationId) {
    EXPECT_EQ(conversation_id_from_value(Json::parse(R"({"conversation_id": " c1\u3000"})")), "c1");
    for (const char* value : {R"({"conversation_id": " "})", R"({"conversation_id": 1})", R"({})", R"(["c1"])", "null"})
        EXPECT_FALSE(conversation_id_from_value(Json::parse(value))) << value;
}

// The fan-out's subscription is lossless: however long the task is held up,
// the adapter's readers wait for it, and every record and approval is stored
// in the order the adapter reported it.
class FanoutTask : public events_test::EventStores {
protected:
    FanoutTask() : EventStores(AdapterEventSink(AdapterLosslessLimits{.events = 4, .bytes = 1 << 20, .stall = 100ms})) {}

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& row : rows("c1")) out.push_back(row["text"].get<std::string>());
        return out;
    }
    Json record(const std::string& text) const {
        return Json{{"conversation_id", "c1"}, {"role", "assistant"}, {"text", text}};
    }
};

// Every thread of the blocking pool (and as many jobs again) held until
// released, or for 30 s at most.
class BlockingPoolHold {
public:
    BlockingPoolHold() {
        for (int i = 0; i < 64; ++i)
            boost::asio::post(zel::blocking_pool(), [state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->entered;
                state->changed.notify_all();
                state->changed.wait_for(lock, 30s, [&] { return state->open; });
            });
    }
    ~BlockingPoolHold() { release(); }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->changed.notify_all();
    }
    // Once every thread of the pool (as many as base/async.cpp starts) holds
    // a job, none is still finishing an earlier one.
    bool every_thread_held() {
        const int threads = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [&] { return state_->entered >= threads; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int entered = 0;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A blocking job's completion lets go of the task's executor on the pool's
// thread: the context must not go before the pool is done with it.
void let_the_blocking_pool_finish() {
    BlockingPoolHold hold;
    EXPECT_TRUE(hold.every_thread_held());
}

TEST_F(FanoutTask, HeldUpPastTheStallLimitItLosesNoRecordNorApproval) {
    create("c1");
    boost::asio::io_context ctx;
    auto fanout = start_adapter_event_fanout(ctx.get_executor(), handles_);
    BlockingPoolHold hold;

    // A producer as the adapter's readers are: it waits for room before each
    // event. Every tenth event is an approval request.
    auto sink = handles_->adapter_events;
    int pushed = 0;
    std::vector<std::string> want_texts, want_approvals;
    auto produce = [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 40; ++i) {
            co_await sink.wait_for_room();
            if (i % 10 == 9) {
                want_approvals.push_back("r" + std::to_string(i));
                sink.push_live(Json{{"conversation_id", "c1"}, {"type", "approval"}, {"request_id", want_approvals.back()},
                                    {"kind", "exec"}});
            } else {
                want_texts.push_back(std::to_string(i));
                sink.push_transcript(record(want_texts.back()));
            }
            ++pushed;
        }
    };
    boost::asio::co_spawn(ctx, produce(), boost::asio::detached);
    // Well past the stall limit: the producer is held, nothing is stored yet.
    ctx.run_for(700ms);
    EXPECT_LT(pushed, 40);
    EXPECT_TRUE(texts().empty());

    hold.release();
    auto approvals = [&] {
        std::vector<std::string> out;
        auto meta = rpc().conversations.load_meta("c1");
        if (meta)
            for (const auto& [id, descriptor] : meta->pending_approvals.items()) out.push_back(id);
        return out;
    };
    ASSERT_TRUE(run_until(ctx, [&] { return pushed == 40 && texts().size() == 36 && approvals().size() == 4; }))
        << pushed << " pushed, " << texts().size() << " stored, " << approvals().size() << " approvals";
    EXPECT_EQ(texts(), want_texts);
    auto got = approvals();
    std::sort(got.begin(), got.end());
    std::sort(want_approvals.begin(), want_approvals.end());
    EXPECT_EQ(got, want_approvals);
    fanout.stop();
    ctx.restart();
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ctx.stopped());
    let_the_blocking_pool_finish();
}

TEST_F(FanoutTask, PushesThatDoNotWaitAreAllStoredInOrderAndTheTaskStops) {
    create("c1");
    boost::asio::io_context ctx;
    auto fanout = start_adapter_event_fanout(ctx.get_executor(), handles_);
    // The task has not run yet: twelve pushes that do not wait pass twice the
    // queue's limit of 4 and are all kept.
    std::vector<std::string> want;
    for (int i = 0; i < 12; ++i) {
        want.push_back(std::to_string(i));
        handles_->adapter_events.push_transcript(record(want.back()));
    }
    ASSERT_TRUE(run_until(ctx, [&] { return texts().size() >= 12; })) << texts().size();
    EXPECT_EQ(texts(), want);

    // Stopped, both of its tasks end: the context runs out of work.
    fanout.stop();
    ctx.restart();
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ctx.stopped());
    let_the_blocking_pool_finish();
}

}  // namespace
}  // namespace zel::server::events
