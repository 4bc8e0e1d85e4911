// Windows of durable cards beside the live turn: cursor moves, the empty
// transcript, the transfer form's known-card delta, and a snapshot that
// matches the window it came with.
#include "server/projection/projection_windows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/projection/turn_projection.hpp"
#include "tests/unit/temp_dir.hpp"

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using Mode = TranscriptWindowMode;
using Known = std::map<std::string, uint64_t>;

using zel::test::TempDir;

std::vector<std::string> ids_of(const std::vector<TranscriptCardRecipe>& cards) {
    std::vector<std::string> out;
    for (const auto& c : cards) out.push_back(c.card_id);
    return out;
}

std::vector<std::string> ids_of(const std::vector<TranscriptCardVersion>& cards) {
    std::vector<std::string> out;
    for (const auto& c : cards) out.push_back(c.card_id);
    return out;
}

std::vector<std::string> cards(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("assistant:m" + std::to_string(i));
    return out;
}

class Windows : public ::testing::Test {
protected:
    // Ten cards and a status row (runtime state, no card).
    void ten_cards(std::string_view conversation = "c") {
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(conversations.append_transcript(
                conversation, Json{{"role", "assistant"}, {"id", "m" + std::to_string(i)}, {"text", "t"}}));
            if (i != 4) continue;
            ASSERT_TRUE(conversations.append_transcript(conversation, Json{{"role", "status"}}));
        }
    }
    ProjectionWindowRequest request(Mode action, uint64_t window, uint64_t shift, std::string client = "client") {
        ProjectionWindowRequest r;
        r.client_id = std::move(client);
        r.conversation_id = "c";
        r.action = action;
        r.window_cards = window;
        r.shift_cards = shift;
        r.max_bytes = 1 << 20;
        return r;
    }

    TempDir tmp;
    ConversationStore conversations{tmp.path()};
    TurnProjectionStore projections;
};

TEST_F(Windows, CursorMovesOverTenCards) {
    ten_cards();
    struct Step {
        Mode action;
        uint64_t window, shift;
        uint64_t start, end;
        bool at_start, at_tail;
        uint64_t window_used, shift_used;
    };
    std::vector<Step> steps = {
        {Mode::tail, 4, 4, 6, 10, false, true, 4, 4},
        {Mode::older, 4, 4, 2, 6, false, false, 4, 4},
        {Mode::older, 4, 4, 0, 4, true, false, 4, 4},
        {Mode::newer, 4, 4, 4, 8, false, false, 4, 4},
        {Mode::newer, 4, 4, 6, 10, false, true, 4, 4},
        {Mode::older, 4, 9, 2, 6, false, false, 4, 4},   // shift at most the window
        {Mode::current, 4, 1, 2, 6, false, false, 4, 1},
        {Mode::newer, 4, 0, 3, 7, false, false, 4, 1},   // shift 0 counts as 1
        {Mode::current, 0, 0, 3, 4, false, false, 1, 1}, // window 0 counts as 1
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        auto result = project_transcript_with_live(projections, conversations, request(s.action, s.window, s.shift));
        ASSERT_TRUE(result) << i << ": " << result.error().full();
        const auto& [window, live] = *result;
        const auto& p = window.position;
        EXPECT_EQ(p.start_card, s.start) << i;
        EXPECT_EQ(p.end_card, s.end) << i;
        EXPECT_EQ(p.at_start, s.at_start) << i;
        EXPECT_EQ(p.at_tail, s.at_tail) << i;
        EXPECT_EQ(p.window_cards, s.window_used) << i;
        EXPECT_EQ(p.shift_cards, s.shift_used) << i;
        EXPECT_EQ(p.total_cards, 10u) << i;
        EXPECT_EQ(p.raw_total_count, 11u) << i;
        EXPECT_EQ(p.revision, i + 1) << i;
        EXPECT_EQ(ids_of(window.cards), cards(static_cast<int>(s.start), static_cast<int>(s.end))) << i;
        ASSERT_EQ(window.runtime_state.size(), 1u) << i;
        EXPECT_EQ(window.runtime_state[0]["role"], "status") << i;
        EXPECT_EQ(live.generation, 0u);
    }
    // Another client's cursor is its own; its first window is the tail.
    auto other = project_transcript_with_live(projections, conversations, request(Mode::current, 4, 4, "other"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->first.position.start_card, 6u);
    EXPECT_EQ(other->first.position.revision, 1u);
}

TEST_F(Windows, NoTranscriptFile) {
    for (uint64_t call = 1; call <= 2; ++call) {
        auto replay = project_transcript_with_live(projections, conversations, request(Mode::older, 5, 5));
        ASSERT_TRUE(replay) << replay.error().full();
        const auto& p = replay->first.position;
        EXPECT_EQ(p.total_cards, 0u);
        EXPECT_EQ(p.raw_total_count, 0u);
        EXPECT_EQ(p.start_card, 0u);
        EXPECT_EQ(p.end_card, 0u);
        EXPECT_TRUE(p.at_start);
        EXPECT_TRUE(p.at_tail);
        EXPECT_EQ(p.revision, call);  // the cursor still moves
        EXPECT_TRUE(replay->first.cards.empty());
        EXPECT_TRUE(replay->first.runtime_state.empty());
    }
    auto r = request(Mode::tail, 5, 5);
    r.known_cards = Known{{"zeta", 1}, {"alpha", 3}};
    auto transfer = project_transcript_transfer_with_live(projections, conversations, r);
    ASSERT_TRUE(transfer) << transfer.error().full();
    EXPECT_TRUE(transfer->first.ordered_cards.empty());
    EXPECT_TRUE(transfer->first.cards.empty());
    EXPECT_EQ(transfer->first.removed_card_ids, (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_FALSE(transfer->first.card_recipes);
    EXPECT_EQ(transfer->first.position.revision, 3u);
}

TEST_F(Windows, TransferSendsOnlyWhatTheClientLacks) {
    ten_cards();
    auto transfer = [&](Mode action, Known known, std::optional<uint64_t> known_start = std::nullopt) {
        auto r = request(action, 4, 4);
        r.known_cards = std::move(known);
        r.known_start_card = known_start;
        auto result = project_transcript_transfer_with_live(projections, conversations, r);
        EXPECT_TRUE(result) << result.error().full();
        return result ? result->first : TranscriptProjectionTransfer{};
    };

    // Knowing nothing: every selected card, as recipes.
    auto first = transfer(Mode::tail, {});
    EXPECT_TRUE(first.card_recipes);
    EXPECT_EQ(ids_of(first.ordered_cards), cards(6, 10));
    EXPECT_EQ(ids_of(first.cards), cards(6, 10));
    EXPECT_TRUE(first.removed_card_ids.empty());
    EXPECT_EQ(first.ordered_cards[1].card_index, 7u);
    EXPECT_EQ(first.ordered_cards[1].version, 1u);
    EXPECT_EQ(first.runtime_state.size(), 1u);

    // Knowing exactly those versions: nothing to send.
    Known held;
    for (const auto& c : first.ordered_cards) held[c.card_id] = c.version;
    auto same = transfer(Mode::current, held);
    EXPECT_FALSE(same.card_recipes);
    EXPECT_EQ(same.ordered_cards, first.ordered_cards);
    EXPECT_TRUE(same.cards.empty());
    EXPECT_TRUE(same.removed_card_ids.empty());
    EXPECT_EQ(same.runtime_state.size(), 1u);

    // A card that changed is sent again, in its new version; ids the client
    // holds outside the window are listed, sorted.
    ASSERT_TRUE(conversations.append_transcript("c", Json{{"role", "assistant"}, {"id", "m8"}, {"text", "more"}}));
    Known stale = held;
    stale["zeta"] = 1;
    stale["assistant:m0"] = 1;
    stale["alpha"] = 7;
    auto changed = transfer(Mode::current, stale);
    ASSERT_EQ(ids_of(changed.cards), (std::vector<std::string>{"assistant:m8"}));
    EXPECT_EQ(changed.cards[0].version, 2u);
    EXPECT_EQ(changed.cards[0].events.size(), 1u);
    EXPECT_EQ(changed.cards[0].events[0]["text"], "more");
    EXPECT_EQ(changed.ordered_cards[2].version, 2u);
    EXPECT_EQ(changed.removed_card_ids, (std::vector<std::string>{"alpha", "assistant:m0", "zeta"}));

    // Moving back: the new window's cards are new to the client, the old ones leave.
    held["assistant:m8"] = 2;
    auto older = transfer(Mode::older, held);
    EXPECT_EQ(ids_of(older.ordered_cards), cards(2, 6));
    EXPECT_EQ(ids_of(older.cards), cards(2, 6));
    EXPECT_FALSE(older.card_recipes);
    EXPECT_EQ(older.removed_card_ids, cards(6, 10));
}

TEST_F(Windows, NewCursorsStartAtTheKnownStartWhenItFits) {
    ten_cards();
    struct Case {
        std::optional<uint64_t> known_start;
        uint64_t start;
    };
    int client = 0;
    for (auto c : {Case{std::nullopt, 6}, Case{2, 2}, Case{6, 6}, Case{7, 6}, Case{1000, 6}}) {
        auto r = request(Mode::current, 4, 4, "new" + std::to_string(client++));
        r.known_start_card = c.known_start;
        auto result = project_transcript_transfer_with_live(projections, conversations, r);
        ASSERT_TRUE(result) << result.error().full();
        EXPECT_EQ(result->first.position.start_card, c.start) << c.known_start.value_or(0);
    }
    // The replay form does not take a known start.
    auto r = request(Mode::current, 4, 4, "replayer");
    r.known_start_card = 2;
    EXPECT_EQ(project_transcript_with_live(projections, conversations, r)->first.position.start_card, 6u);
}

TEST_F(Windows, StoreErrorsPassThrough) {
    ten_cards();
    auto r = request(Mode::tail, 4, 4);
    r.max_bytes = 100;
    auto over = project_transcript_with_live(projections, conversations, r);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().message().starts_with("card projection exceeds max_bytes (")) << over.error().full();
    // The cursor moved before the read failed.
    EXPECT_EQ(conversations.projection_cursor("client", "c")->revision, 1u);
    r.conversation_id = "..";
    auto bad = project_transcript_transfer_with_live(projections, conversations, r);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid conversation id");
}

TEST_F(Windows, SnapshotMatchesTheWindow) {
    ten_cards();
    projections.begin_send("c");
    projections.reduce_live("c", Json{{"type", "plan"}, {"id", "live"}, {"turn_id", "t"}});
    // The store names " c" as "c": so does the live turn it is paired with.
    auto r = request(Mode::tail, 4, 4);
    r.conversation_id = " c";
    auto result = project_transcript_with_live(projections, conversations, r);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first.position.total_cards, 10u);
    const auto& live = result->second;
    EXPECT_EQ(live.generation, 1u);
    EXPECT_EQ(live.revision, 2u);
    EXPECT_EQ(live.turn_id, "t");
    ASSERT_EQ(live.items.size(), 1u);
    EXPECT_EQ(live.items[0].key, "t:plan:root:live");
}

TEST_F(Windows, TheWindowIsReadUnderTheConversationsCell) {
    // While someone holds the cell (a durable row being written and its live
    // item retired), a window waits and then reads the transcript as that
    // holder left it, beside the live turn as it left it.
    ten_cards();
    projections.reduce_live("c", Json{{"type", "plan"}, {"id", "p"}});
    auto cell = projections.cell("c");
    std::unique_lock held(cell->durable);
    std::optional<Result<std::pair<TranscriptProjection, TurnProjectionSnapshot>>> read;
    std::atomic<bool> finished = false;
    std::thread reader([&] {
        read = project_transcript_with_live(projections, conversations, request(Mode::tail, 20, 1));
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(finished);
    // As append_transcript_and_acknowledge does under the cell: the row, then
    // the live item goes.
    ASSERT_TRUE(conversations.append_transcript("c", Json{{"role", "plan"}, {"id", "p"}}));
    {
        std::lock_guard state(cell->state);
        cell->projection.items.clear();
    }
    held.unlock();
    reader.join();
    ASSERT_TRUE(read && *read);
    const auto& [window, live] = **read;
    EXPECT_EQ(window.cards.back().card_id, "plan:p");
    EXPECT_TRUE(live.items.empty());
}

TEST_F(Windows, TheLiveTurnGoesOnWhileTheCellIsHeldAcrossFileWork) {
    // A window read and a durable append hold the conversation's cell on the
    // blocking pool while their file work waits (here behind the
    // conversation's own lock, as behind a slow index rebuild). The live
    // turn's steps run on an I/O thread meanwhile and must not wait for them.
    ten_cards();
    struct Case {
        const char* holder;
        std::function<bool()> job;
    };
    Case cases[] = {
        {"window read",
         [&] { return project_transcript_with_live(projections, conversations, request(Mode::tail, 4, 4)).has_value(); }},
        {"durable append",
         [&] {
             return projections.append_transcript_and_acknowledge(conversations, "c", Json{{"role", "plan"}, {"id", "d"}})
                 .has_value();
         }},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        std::thread io_thread([&] { io.run(); });

        std::promise<void> release;
        std::promise<void> file_work_started;
        std::thread file_work([&] {
            auto held = conversations.with_transcript_index("c", [&](const TranscriptLineIndex*) {
                file_work_started.set_value();
                release.get_future().wait();
            });
            EXPECT_TRUE(held);
        });
        file_work_started.get_future().wait();
        auto holder = boost::asio::co_spawn(io, blocking(c.job), boost::asio::use_future);
        // Time for the pool job to take the cell and reach the file work.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        auto live = [&]() -> boost::asio::awaitable<uint64_t> {
            projections.begin_send("c");
            Json event{{"type", "plan"}, {"id", "live"}, {"turn_id", "t"}};
            projections.reduce_live("c", event);
            projections.decorate_live_event("c", event);
            co_return projections.snapshot("c").items.size();
        };
        auto stepped = boost::asio::co_spawn(io, live(), boost::asio::use_future);
        bool prompt = stepped.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        EXPECT_TRUE(prompt) << c.holder << ": the I/O thread waited for the cell";

        release.set_value();
        file_work.join();
        EXPECT_TRUE(holder.get()) << c.holder;
        EXPECT_EQ(stepped.get(), 1u) << c.holder;
        work.reset();
        io_thread.join();
    }
}

}  // namespace
}  // namespace zel::server
