#include "server/events/fanout.hpp"
#include "tests/unit/events_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

namespace zel::server::events {
namespace {

using Json = nlohmann::json;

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

// A subscriber that falls behind is overrun: it keeps what was queued before,
// misses what came after, and must subscribe again to hear anything more.
class FanoutTask : public events_test::EventStores {
protected:
    FanoutTask() : EventStores(AdapterEventSink(AdapterLosslessLimits{.events = 4, .bytes = 1 << 20})) {}

    // Runs the context until `done` holds or five seconds pass.
    template <class Done>
    bool run_until(boost::asio::io_context& ctx, Done done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) ctx.run_for(std::chrono::milliseconds(10));
        return done();
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& row : rows("c1")) out.push_back(row["text"].get<std::string>());
        return out;
    }
};

TEST_F(FanoutTask, AnOverrunSubscriptionIsRenewedAndTheTaskCarriesOn) {
    create("c1");
    boost::asio::io_context ctx;
    auto fanout = start_adapter_event_fanout(ctx.get_executor(), handles_);
    auto record = [](const std::string& text) {
        return Json{{"conversation_id", "c1"}, {"role", "assistant"}, {"text", text}};
    };
    // The task has not run yet: pushes that do not wait overrun its queue at
    // twice the limit of 4, after the eighth.
    for (int i = 0; i < 12; ++i) handles_->adapter_events.push_transcript(record(std::to_string(i)));
    ASSERT_TRUE(run_until(ctx, [&] { return texts().size() >= 8; })) << texts().size();
    // Events reported once the task has subscribed again are stored again.
    int later = 0;
    ASSERT_TRUE(run_until(ctx, [&] {
        handles_->adapter_events.push_transcript(record("later" + std::to_string(later++)));
        ctx.run_for(std::chrono::milliseconds(20));
        return texts().size() > 8;
    }));
    auto got = texts();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 8),
              (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_TRUE(got[8].starts_with("later")) << got[8];

    // Stopped, both of its tasks end: the context runs out of work.
    fanout.stop();
    ctx.restart();
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ctx.stopped());
}

}  // namespace
}  // namespace zel::server::events
