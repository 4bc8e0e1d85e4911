// Replay chunks over the RPC namespace: how the params read (defaults,
// floors, limits, the mode switch), and replies built from a real store:
// raw slices addressed by offset, the tail, paging to the end by cursor, the
// byte budget, and card windows beside the live turn.
#include "server/conversation_rpc/replay_chunks.hpp"
#include "tests/unit/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace zel::server::conversation_rpc {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using Mode = TranscriptWindowMode;

using zel::test::TempDir;

// Each case pairs request params with the fields the reader should produce, so a row shows the
// defaults (offset 0, 200 entries, window 75, shift 20), what falls back to them (negative counts,
// floats, an offset too large for int64), and what is floored to 1 (zero counts and zero cards).
TEST(ReplayParams, DefaultsFloorsAndLimits) {
    struct Case {
        const char* name;
        Json params;
        int64_t offset;
        uint64_t max_entries;
        std::optional<Mode> action;
        uint64_t window, shift, max_bytes;
    };
    // Larger than either byte cap, so the clamped value shows: 8388608 in both raw and card modes,
    // against defaults of 524288 raw and 2097152 for cards.
    const uint64_t big = 100000000;
    std::vector<Case> cases = {
        {"only the id", {{"conversation_id", "c"}}, 0, 200, std::nullopt, 75, 20, 524288},
        {"negative offset", {{"conversation_id", "c"}, {"cursor", {{"offset", -1}}}}, -1, 200, std::nullopt, 75, 20,
         524288},
        {"offset beyond int64", {{"conversation_id", "c"}, {"cursor", {{"offset", 18446744073709551615ull}}}}, 0, 200,
         std::nullopt, 75, 20, 524288},
        {"float offset and cursor not an object",
         {{"conversation_id", "c"}, {"cursor", {{"offset", 3.0}}}, {"max_entries", 2.5}}, 0, 200, std::nullopt, 75,
         20, 524288},
        {"cursor a number", {{"conversation_id", "c"}, {"cursor", 7}}, 0, 200, std::nullopt, 75, 20, 524288},
        {"zeros become one", {{"conversation_id", "c"}, {"max_entries", 0}, {"max_bytes", 0}}, 0, 1, std::nullopt, 75,
         20, 1},
        {"negative counts fall back", {{"conversation_id", "c"}, {"max_entries", -5}, {"max_bytes", -1}}, 0, 200,
         std::nullopt, 75, 20, 524288},
        {"raw byte limit", {{"conversation_id", "c"}, {"max_bytes", big}}, 0, 200, std::nullopt, 75, 20, 8388608},
        {"empty projection is raw", {{"conversation_id", "c"}, {"projection", Json::object()}}, 0, 200, std::nullopt,
         75, 20, 524288},
        {"action not a string is raw",
         {{"conversation_id", "c"}, {"projection", {{"action", 1}, {"window_cards", 9}}}}, 0, 200, std::nullopt, 9,
         20, 524288},
        {"tail defaults", {{"conversation_id", "c"}, {"projection", {{"action", "tail"}}}}, 0, 200, Mode::tail, 75, 20,
         2097152},
        {"card byte limit and zero cards",
         {{"conversation_id", "c"},
          {"max_bytes", big},
          {"projection", {{"action", "older"}, {"window_cards", 0}, {"shift_cards", 0}}}},
         0, 200, Mode::older, 1, 1, 8388608},
        {"newer", {{"conversation_id", "c"}, {"projection", {{"action", "newer"}, {"shift_cards", 5}}}}, 0, 200,
         Mode::newer, 75, 5, 2097152},
        {"current", {{"conversation_id", " c "}, {"projection", {{"action", "current"}}}}, 0, 200, Mode::current, 75,
         20, 2097152},
    };
    // An ASSERT failure returns from the test, so the first case that fails to parse ends the run;
    // SCOPED_TRACE names that case in the report.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_replay_chunk_request(c.params);
        ASSERT_TRUE(r) << r.error().message;
        // Compared with the id exactly as sent: the " c " case shows the reader keeps padding
        // rather than trimming it.
        EXPECT_EQ(r->conversation_id, c.params["conversation_id"].get<std::string>());
        EXPECT_EQ(r->offset, c.offset);
        EXPECT_EQ(r->max_entries, c.max_entries);
        // Only a string action selects a mode; a missing, empty or non-string projection leaves
        // action unset, meaning raw, though window_cards is still read (the 9 in the "action not a
        // string" case).
        EXPECT_EQ(r->action, c.action);
        EXPECT_EQ(r->window_cards, c.window);
        EXPECT_EQ(r->shift_cards, c.shift);
        EXPECT_EQ(r->max_bytes, c.max_bytes);
    }
}

// Every refusal is the JSON-RPC invalid-params code. Action names match case-sensitively ("Tail"
// fails), params that are not an object lack an id, and the ".." case shows the id check also runs
// in card mode.
TEST(ReplayParams, Refusals) {
    std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), "conversation_id is required"},
        {{{"conversation_id", ""}}, "conversation_id is required"},
        {{{"conversation_id", 5}}, "conversation_id is required"},
        {Json::array(), "conversation_id is required"},
        {{{"conversation_id", "c"}, {"projection", {{"action", "Tail"}}}}, "invalid transcript projection action"},
        {{{"conversation_id", "c"}, {"projection", {{"action", ""}}}}, "invalid transcript projection action"},
        {{{"conversation_id", "."}}, "invalid conversation id"},
        {{{"conversation_id", ".."}, {"projection", {{"action", "tail"}}}}, "invalid conversation id"},
        {{{"conversation_id", std::string(256, 'c')}}, "invalid conversation id"},
    };
    for (const auto& [params, message] : cases) {
        SCOPED_TRACE(params.dump());
        auto r = read_replay_chunk_request(params);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, -32602);
        EXPECT_EQ(r.error().message, message);
    }
}

// Each test gets a fresh temporary directory, a store rooted in it and an empty live-turn store,
// so rows and socket cursors never leak between tests.
class Replay : public ::testing::Test {
protected:
    // Rows "r0".."r{n-1}", each a small assistant message.
    void rows(std::string_view conversation, int n) {
        // Text "r<i>" doubles as the row index, which lets the tests check order and offsets by
        // text alone.
        std::vector<Json> batch;
        for (int i = 0; i < n; ++i)
            batch.push_back(Json{{"role", "assistant"}, {"id", "m" + std::to_string(i)}, {"text", "r" + std::to_string(i)}});
        // An ASSERT here returns only from this helper, not from the test that called it.
        ASSERT_TRUE(conversations.append_transcript_batch(conversation, std::move(batch)));
    }
    rpc::Outcome call(Json params, std::string socket = "sock-a") {
        // Each call runs the coroutine to completion on its own io_context; the future holds the
        // outcome once run() returns.
        asio::io_context io;
        auto done = asio::co_spawn(io, conversation_replay_get_chunk(conversations, projections, std::move(params),
                                                                     std::move(socket)),
                                   asio::use_future);
        io.run();
        // get() rethrows if the coroutine ended by throwing instead of returning an outcome.
        return done.get();
    }
    // Records a non-fatal failure and returns null Json, so the caller's later checks still run
    // and report.
    Json ok(Json params, std::string socket = "sock-a") {
        auto r = call(std::move(params), std::move(socket));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : Json();
    }
    // The text of each row of a raw frame.
    static std::vector<std::string> texts(const Json& reply) {
        std::vector<std::string> out;
        std::string jsonl = reply["frame"]["jsonl"];
        size_t at = 0;
        // Reads one row between successive newlines; an empty jsonl string yields no rows.
        while (at < jsonl.size()) {
            size_t nl = jsonl.find('\n', at);
            out.push_back(Json::parse(jsonl.substr(at, nl - at))["text"]);
            at = nl + 1;
        }
        return out;
    }

    // Declared before conversations so the directory exists when the store is built from its path;
    // members initialize in declaration order.
    TempDir tmp;
    ConversationStore conversations{tmp.path()};
    TurnProjectionStore projections;
};

// With 120 rows, the expected chunk_index equals offset divided by item count (50/25 = 2, 70/50 =
// 1, 7/1 = 7), and 0 when no rows come back. next_cursor is offset plus count until the end is
// reached.
TEST_F(Replay, RawSlicesByOffset) {
    rows("c", 120);
    struct Case {
        const char* name;
        Json params;
        uint64_t offset, count, chunk_index;
        bool complete;
        Json next;
        std::string first;
    };
    std::vector<Case> cases = {
        {"first 200 at most", {{"conversation_id", "c"}}, 0, 120, 0, true, nullptr, "r0"},
        {"a middle page", {{"conversation_id", "c"}, {"cursor", {{"offset", 50}}}, {"max_entries", 25}}, 50, 25, 2,
         false, {{"offset", 75}}, "r50"},
        {"the tail", {{"conversation_id", "c"}, {"cursor", {{"offset", -1}}}, {"max_entries", 50}}, 70, 50, 1, true,
         nullptr, "r70"},
        {"the tail of a short transcript",
         {{"conversation_id", "c"}, {"cursor", {{"offset", -9}}}, {"max_entries", 500}}, 0, 120, 0, true, nullptr,
         "r0"},
        {"beyond the end", {{"conversation_id", "c"}, {"cursor", {{"offset", 500}}}}, 120, 0, 0, true, nullptr, ""},
        {"one byte still gives a row", {{"conversation_id", "c"}, {"max_bytes", 0}}, 0, 1, 0, false,
         {{"offset", 1}}, "r0"},
        {"max_entries 0 is one", {{"conversation_id", "c"}, {"cursor", {{"offset", 7}}}, {"max_entries", 0}}, 7, 1, 7,
         false, {{"offset", 8}}, "r7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = ok(c.params);
        const Json& frame = reply["frame"];
        EXPECT_EQ(frame["format"], "jsonl");
        EXPECT_EQ(frame["offset"], c.offset);
        EXPECT_EQ(frame["item_count"], c.count);
        EXPECT_EQ(frame["total_count"], 120);
        EXPECT_EQ(frame["chunk_index"], c.chunk_index);
        EXPECT_EQ(frame["complete"], c.complete);
        EXPECT_EQ(frame["next_cursor"], c.next);
        auto got = texts(reply);
        EXPECT_EQ(got.size(), c.count);
        if (!got.empty()) {
            EXPECT_EQ(got.front(), c.first);
        } else {
            EXPECT_EQ(frame["jsonl"], "");
        }
        // Raw replies carry no projection, but always include the live turn and an id of "zel-rs-"
        // plus the conversation id.
        EXPECT_EQ(reply["projection"], nullptr);
        EXPECT_EQ(reply["transport"], "rpc");
        EXPECT_EQ(reply["replay_id"], "zel-rs-c");
        EXPECT_TRUE(reply["live_projection"].is_object());
    }
}

// 2500 rows at 333 per page would need ceil(2500/333) = 8 pages, so more than 8 proves the
// 4000-byte budget ended them. Feeding each next_cursor back must reach every row exactly once and
// in order.
TEST_F(Replay, PagingByCursorReadsEveryRowOnceInOrder) {
    rows("c", 2500);
    std::vector<std::string> seen;
    Json params = {{"conversation_id", "c"}, {"max_entries", 333}, {"max_bytes", 4000}};
    int pages = 0;
    for (;;) {
        Json reply = ok(params);
        auto page = texts(reply);
        const Json& frame = reply["frame"];
        ASSERT_EQ(frame["item_count"], page.size());
        ASSERT_GT(page.size(), 0u);
        // The byte budget, not the row limit, ends these pages.
        EXPECT_LT(page.size(), 333u);
        EXPECT_LE(frame["jsonl"].get<std::string>().size(), 4000u);
        seen.insert(seen.end(), page.begin(), page.end());
        ++pages;
        if (frame["next_cursor"].is_null()) {
            EXPECT_TRUE(frame["complete"].get<bool>());
            break;
        }
        EXPECT_FALSE(frame["complete"].get<bool>());
        params["cursor"] = frame["next_cursor"];
        // Stops a cursor that never advances from looping forever: no real run needs 2500 pages.
        ASSERT_LT(pages, 2500);
    }
    ASSERT_EQ(seen.size(), 2500u);
    for (int i = 0; i < 2500; ++i) ASSERT_EQ(seen[i], "r" + std::to_string(i));
    EXPECT_GT(pages, 8);
}

TEST_F(Replay, UnknownConversationIsAnEmptyCompleteSliceAndCreatesNothing) {
    // A missing conversation gives the all-zero frame even for a tail read, and neither mode may
    // create its folder as a side effect.
    Json reply = ok({{"conversation_id", "nobody"}, {"cursor", {{"offset", -1}}}});
    EXPECT_EQ(reply["frame"], (Json{{"format", "jsonl"},
                                    {"offset", 0},
                                    {"item_count", 0},
                                    {"total_count", 0},
                                    {"chunk_index", 0},
                                    {"complete", true},
                                    {"next_cursor", nullptr},
                                    {"jsonl", ""}}));
    EXPECT_FALSE(stdfs::exists(tmp.path() / "conversations" / "nobody"));
    Json cards = ok({{"conversation_id", "nobody"}, {"projection", {{"action", "tail"}}}});
    EXPECT_EQ(cards["projection"]["total_cards"], 0);
    EXPECT_EQ(cards["cards"], Json::array());
    EXPECT_FALSE(stdfs::exists(tmp.path() / "conversations" / "nobody"));
}

TEST_F(Replay, CardWindowsMovePerSocket) {
    // Here each row becomes one card, so 30 rows give total_cards 30 and a tail window of 10 spans
    // cards 20 to 30.
    rows("c", 30);
    Json tail = ok({{"conversation_id", "c"}, {"projection", {{"action", "tail"}, {"window_cards", 10}, {"shift_cards", 4}}}});
    const Json& p = tail["projection"];
    EXPECT_EQ(p["unit"], "transcript_card");
    EXPECT_EQ(p["start_card"], 20);
    EXPECT_EQ(p["end_card"], 30);
    EXPECT_EQ(p["total_cards"], 30);
    EXPECT_EQ(p["window_cards"], 10);
    EXPECT_EQ(p["shift_cards"], 4);
    EXPECT_EQ(p["card_count"], 10);
    EXPECT_EQ(p["at_tail"], true);
    EXPECT_EQ(p["at_start"], false);
    ASSERT_EQ(tail["cards"].size(), 10u);
    EXPECT_EQ(tail["cards"][0]["card_index"], 20);
    // In card mode the frame reports counts instead of jsonl; raw_event_count matches the ten rows
    // behind the ten cards.
    EXPECT_EQ(tail["frame"], (Json{{"format", "card_recipes"},
                                   {"card_count", 10},
                                   {"raw_event_count", 10},
                                   {"raw_total_count", 30},
                                   {"complete", true}}));
    EXPECT_EQ(tail["replay_id"], "zel-rs-c");
    EXPECT_EQ(tail["transport"], "rpc");
    EXPECT_TRUE(tail["runtime_state"].is_array());

    // "older" moves this socket's window; another socket's stays at the tail.
    Json older = ok({{"conversation_id", "c"}, {"projection", {{"action", "older"}, {"window_cards", 10}, {"shift_cards", 4}}}});
    // "older" shifts the window back by shift_cards: 20 - 4 = 16. The revision grows so a client
    // can tell the newer window apart.
    EXPECT_EQ(older["projection"]["start_card"], 16);
    EXPECT_GT(older["projection"]["revision"].get<uint64_t>(), p["revision"].get<uint64_t>());
    // sock-b never moved a window, so "current" for it reads the tail, start 20.
    Json other = ok({{"conversation_id", "c"}, {"projection", {{"action", "current"}, {"window_cards", 10}}}}, "sock-b");
    EXPECT_EQ(other["projection"]["start_card"], 20);
    Json again = ok({{"conversation_id", "c"}, {"projection", {{"action", "current"}, {"window_cards", 10}}}});
    // sock-a's window stays where "older" left it: "current" reads the saved per-socket position
    // rather than the tail.
    EXPECT_EQ(again["projection"]["start_card"], 16);
}

TEST_F(Replay, LiveTurnRidesAlongInBothModes) {
    rows("c", 3);
    // Starting a send opens a live turn, so the snapshot has a generation of at least 1.
    projections.begin_send("c");
    Json raw = ok({{"conversation_id", "c"}});
    Json cards = ok({{"conversation_id", "c"}, {"projection", {{"action", "tail"}}}});
    EXPECT_EQ(raw["live_projection"], to_json(projections.snapshot("c")));
    // Raw and card replies carry the same live-turn snapshot.
    EXPECT_EQ(cards["live_projection"], raw["live_projection"]);
    EXPECT_GE(raw["live_projection"]["generation"].get<uint64_t>(), 1u);
}

TEST_F(Replay, StoreFailuresAreInternalErrors) {
    // A transcript that cannot be read as a file.
    stdfs::create_directories(tmp.path() / "conversations" / "c" / "transcript.jsonl");
    // A null projection is raw mode and "tail" is card mode; both must report the JSON-RPC
    // internal-error code, not an empty slice.
    for (Json projection : {Json(nullptr), Json{{"action", "tail"}}}) {
        auto r = call({{"conversation_id", "c"}, {"projection", projection}});
        ASSERT_FALSE(r) << projection.dump();
        EXPECT_EQ(r.error().code, -32603) << projection.dump();
    }
}

}  // namespace
}  // namespace zel::server::conversation_rpc
