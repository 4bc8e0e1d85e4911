// The live turn: identities and keys, generations, the caps, delta
// accumulation, tool supersession, terminal statuses, durable handoff,
// decoration, snapshots and the registry.
#include "server/projection/turn_projection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "server/conversations/conversation_store.hpp"
#include "tests/unit/temp_dir.hpp"

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// An event of `type` with the given members.
Json ev(std::string_view type, Json members = Json::object()) {
    members["type"] = type;
    return members;
}

std::vector<std::string> keys_of(const TurnProjectionSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& item : s.items) out.push_back(item.key);
    return out;
}

using zel::test::TempDir;

class TurnProjection : public ::testing::Test {
protected:
    // Reduces an event and says what was reported ("" for nothing).
    std::string reduce(const Json& event, std::string_view conversation = "c") {
        auto change = store.reduce_live(conversation, event);
        return change ? change->reason : "";
    }
    std::string row(Json entry, std::string_view conversation = "c") {
        auto stored = store.append_transcript_and_acknowledge(conversations, conversation, std::move(entry));
        EXPECT_TRUE(stored) << stored.error().full();
        return stored && stored->second ? stored->second->reason : "";
    }
    TurnProjectionSnapshot snap(std::string_view conversation = "c") { return store.snapshot(conversation); }

    TempDir tmp;
    ConversationStore conversations{tmp.path()};
    TurnProjectionStore store;
};

TEST_F(TurnProjection, EventTypesAndIdentities) {
    struct Case {
        const char* what;
        Json event;
        std::optional<std::string> key;  // nothing: no change and no cell
    };
    std::vector<Case> cases = {
        {"no ids: pending, root, the family's own source", ev("assistant_delta", {{"delta", "x"}}),
         "pending:assistant:root:assistant:root"},
        {"type trimmed and lowered", ev(" \u00a0ASSISTANT_Delta\t", {{"delta", "x"}}),
         "pending:assistant:root:assistant:root"},
        {"turn, subagent and source ids", ev("tool_begin", {{"turn_id", "t"}, {"subagent_id", "s"}, {"id", "x"}}),
         "t:tool:s:x"},
        {"camel-case members", ev("reasoning_delta", {{"turnId", " t "}, {"subagentId", "S"}, {"itemId", "I"}, {"delta", "d"}}),
         "t:reasoning:S:I"},
        {"blank members are skipped, list order", ev("view", {{"id", "  "}, {"item_id", 3}, {"cardId", "k"}, {"card_id", "j"}}),
         "pending:view:root:j"},
        {"notice family", ev("Warning"), "pending:notice:root:notice:root"},
        {"no family", ev("user_message"), std::nullopt},
        {"blank type", ev("   "), std::nullopt},
        {"type not a string", Json{{"type", 3}}, std::nullopt},
        {"no type", Json{{"delta", "x"}}, std::nullopt},
        {"not an object", Json::array({"assistant_delta"}), std::nullopt},
    };
    for (const auto& c : cases) {
        TurnProjectionStore fresh;
        auto change = fresh.reduce_live("c", c.event);
        if (!c.key) {
            EXPECT_FALSE(change) << c.what;
            EXPECT_EQ(fresh.cell_count(), 0u) << c.what;
            continue;
        }
        ASSERT_TRUE(change) << c.what;
        EXPECT_EQ(change->reason, "live_mutation") << c.what;
        auto s = fresh.snapshot("c");
        ASSERT_EQ(s.items.size(), 1u) << c.what;
        EXPECT_EQ(s.items[0].key, *c.key) << c.what;
        EXPECT_EQ(s.items[0].card_id, "active:" + *c.key) << c.what;
        EXPECT_EQ(s.items[0].sequence, 0u) << c.what;
    }
}

TEST_F(TurnProjection, EventsWithoutIdsJoinTheLatestMatchingItem) {
    reduce(ev("tool_begin", {{"id", "a"}}));
    reduce(ev("tool_begin", {{"id", "b"}}));
    reduce(ev("tool_begin", {{"id", "c"}, {"subagent_id", "s"}}));  // other subagent: not joined
    reduce(ev("assistant_delta", {{"id", "m"}, {"delta", "x"}}));   // other family: not joined
    EXPECT_EQ(reduce(ev("tool_delta", {{"delta", "joined"}})), "live_mutation");
    auto s = snap();
    ASSERT_EQ(keys_of(s), (std::vector<std::string>{"pending:tool:root:a", "pending:tool:root:b", "pending:tool:s:c",
                                                    "pending:assistant:root:m"}));
    ASSERT_EQ(s.items[1].events.size(), 2u);
    EXPECT_EQ(s.items[1].events[1]["delta"], "joined");
    EXPECT_EQ(s.items[1].events[1]["projection_key"], "pending:tool:root:b");
    EXPECT_EQ(s.items[1].events[1]["projection_sequence"], 1);
    EXPECT_EQ(s.items[0].events.size(), 1u);
}

TEST_F(TurnProjection, GenerationsFollowTurns) {
    auto sent = store.begin_send("c");
    EXPECT_EQ(sent.reason, "send_started");
    EXPECT_EQ(sent.generation, 1u);
    EXPECT_EQ(sent.revision, 1u);
    reduce(ev("assistant_delta", {{"delta", "early"}}));
    // The first turn id is adopted: no new generation, the pending item keeps its key.
    auto adopted = store.reduce_live("c", ev("tool_begin", {{"turn_id", "t1"}, {"id", "x"}}));
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->generation, 1u);
    EXPECT_EQ(adopted->turn_id, "t1");
    EXPECT_EQ(keys_of(snap()), (std::vector<std::string>{"pending:assistant:root:assistant:root", "t1:tool:root:x"}));
    // Without a turn id an event belongs to the projection's turn.
    reduce(ev("reasoning_delta", {{"delta", "r"}}));
    EXPECT_EQ(snap().items.back().key, "t1:reasoning:root:reasoning:root");
    EXPECT_EQ(snap().items.back().sequence, 2u);

    // Another turn id starts a generation: items, sequence and truncation reset.
    auto next = store.reduce_live("c", ev("assistant_delta", {{"turn_id", "t2"}, {"delta", "y"}}));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->generation, 2u);
    EXPECT_EQ(next->item_count, 1u);
    EXPECT_EQ(snap().items[0].sequence, 0u);
    // So does a late event of the earlier turn.
    auto late = store.reduce_live("c", ev("assistant_end", {{"turn_id", "t1"}}));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->generation, 3u);
    EXPECT_EQ(late->turn_id, "t1");
    EXPECT_EQ(keys_of(snap()), (std::vector<std::string>{"t1:assistant:root:assistant:root"}));

    // begin_send forgets the turn id again.
    auto again = store.begin_send("c");
    EXPECT_EQ(again.generation, 4u);
    EXPECT_EQ(again.item_count, 0u);
    EXPECT_FALSE(again.turn_id);
    EXPECT_EQ(again.revision, late->revision + 1);
}

TEST_F(TurnProjection, ItemCapDropsTheOldest) {
    store.begin_send("c");
    std::optional<TurnProjectionChange> last;
    for (int i = 0; i < 97; ++i) last = store.reduce_live("c", ev("plan", {{"id", "p" + std::to_string(i)}}));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->item_count, 96u);
    EXPECT_TRUE(last->truncated);
    auto s = snap();
    EXPECT_TRUE(s.truncated);
    EXPECT_EQ(s.items.front().source_id, "p1");
    EXPECT_EQ(s.items.back().sequence, 96u);
    // The flag stays for the generation, also once items are retired...
    EXPECT_EQ(row(Json{{"role", "plan"}, {"id", "p5"}}), "durable_handoff");
    EXPECT_TRUE(snap().truncated);
    EXPECT_EQ(snap().items.size(), 95u);
    // ...and goes with the next one.
    EXPECT_FALSE(store.begin_send("c").truncated);
}

TEST_F(TurnProjection, DeltasAccumulateUpToTheCap) {
    const std::string e = "\xc3\xa9";
    store.begin_send("c");
    reduce(ev("assistant_delta", {{"id", "m"}, {"delta", "ab"}, {"extra", 1}}));
    EXPECT_EQ(reduce(ev("assistant_delta", {{"id", "m"}, {"delta", "cd"}, {"extra", 2}})), "live_mutation");
    // Missing or empty text changes nothing in an existing item...
    EXPECT_EQ(reduce(ev("assistant_delta", {{"id", "m"}, {"delta", ""}})), "");
    EXPECT_EQ(reduce(ev("assistant_delta", {{"id", "m"}})), "");
    auto s = snap();
    ASSERT_EQ(s.items.size(), 1u);
    ASSERT_EQ(s.items[0].events.size(), 1u);
    EXPECT_EQ(s.items[0].events[0]["delta"], "abcd");
    EXPECT_EQ(s.items[0].events[0]["extra"], 1);  // only the text of later deltas is kept
    // ...but starts an item when none matches.
    EXPECT_EQ(reduce(ev("assistant_delta", {{"id", "other"}})), "live_mutation");

    // Fill to one byte short of the cap, then a 2-byte character does not fit.
    reduce(ev("reasoning_delta", {{"id", "r"}, {"delta", std::string(kMaxProjectedDeltaBytes - 3, 'r')}}));
    EXPECT_EQ(reduce(ev("reasoning_delta", {{"id", "r"}, {"delta", e + e}})), "live_mutation");
    auto text = snap().items.back().events[0]["delta"].get<std::string>();
    EXPECT_EQ(text.size(), kMaxProjectedDeltaBytes - 1);
    EXPECT_TRUE(text::valid_utf8(text));
    EXPECT_EQ(snap().items.back().events[0]["projection_truncated"], true);
    // One byte left, but no whole character fits: still changed, nothing added.
    EXPECT_EQ(reduce(ev("reasoning_delta", {{"id", "r"}, {"delta", e}})), "live_mutation");
    reduce(ev("reasoning_delta", {{"id", "r"}, {"delta", "z"}}));
    EXPECT_EQ(snap().items.back().events[0]["delta"].get<std::string>().size(), kMaxProjectedDeltaBytes);
    // Full: the marker stays and nothing is reported.
    auto before = snap().revision;
    EXPECT_EQ(reduce(ev("reasoning_delta", {{"id", "r"}, {"delta", "more"}})), "");
    EXPECT_EQ(snap().revision, before);

    // A single delta over the cap is held to it as well.
    reduce(ev("tool_delta", {{"id", "big"}, {"delta", std::string(kMaxProjectedDeltaBytes, 'b') + e}}));
    auto big = snap().items.back().events[0];
    EXPECT_EQ(big["delta"].get<std::string>().size(), kMaxProjectedDeltaBytes);
    EXPECT_EQ(big["projection_truncated"], true);
}

TEST_F(TurnProjection, CommandAndToolRecipes) {
    store.begin_send("c");
    // A command that opens with output gets the begin it missed.
    reduce(ev("shell_delta", {{"id", "x"}, {"delta", "a"}, {"cmd", "ls"}}));
    auto s = snap();
    ASSERT_EQ(s.items[0].events.size(), 2u);
    EXPECT_EQ(s.items[0].events[0]["type"], "shell_begin");
    EXPECT_FALSE(s.items[0].events[0].contains("delta"));
    EXPECT_EQ(s.items[0].events[0]["cmd"], "ls");
    EXPECT_EQ(s.items[0].events[1]["delta"], "a");

    struct Step {
        Json event;
        std::vector<std::string> types;   // the item's event types afterwards
        std::string last_delta = "";     // the shell_delta's text afterwards, when there is one
    };
    std::vector<Step> steps = {
        {ev("shell_delta", {{"id", "x"}, {"delta", "b"}}), {"shell_begin", "shell_delta"}, "ab"},
        {ev("shell_delta", {{"id", "x"}, {"delta", "c"}, {"shell_output", {{"id", "o"}}}}),
         {"shell_begin", "shell_delta"}, "c"},
        {ev("shell_begin", {{"id", "x"}, {"cmd", "ls -l"}}), {"shell_begin", "shell_delta"}, "c"},
        {ev("shell_end", {{"id", "x"}, {"exit", 0}}), {"shell_end"}},
        {ev("shell_delta", {{"id", "x"}, {"delta", "late"}, {"shell_output", 1}}), {"shell_end", "shell_delta"}, "late"},
        {ev("shell_begin", {{"id", "x"}}), {"shell_begin", "shell_delta"}, "late"},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(reduce(steps[i].event), "live_mutation") << i;
        auto item = snap().items[0];
        std::vector<std::string> types;
        for (const auto& e : item.events) types.push_back(e["type"]);
        EXPECT_EQ(types, steps[i].types) << i;
        for (const auto& e : item.events) {
            if (e["type"] != "shell_delta") continue;
            EXPECT_EQ(e["delta"], steps[i].last_delta) << i;
        }
    }

    // Tool interactions pile up; a tool_begin takes the first place.
    reduce(ev("tool_begin", {{"id", "t"}, {"name", "a"}}));
    reduce(ev("tool_interaction", {{"id", "t"}, {"n", 1}}));
    reduce(ev("tool_interaction", {{"id", "t"}, {"n", 2}}));
    reduce(ev("tool_begin", {{"id", "t"}, {"name", "b"}}));
    auto tool = snap().items.back();
    ASSERT_EQ(tool.events.size(), 3u);
    EXPECT_EQ(tool.events[0]["name"], "b");
    EXPECT_EQ(tool.events[2]["n"], 2);
}

TEST_F(TurnProjection, SpecificCardsSupersedeToolCards) {
    store.begin_send("c");
    reduce(ev("tool_begin", {{"id", "x"}}));           // sequence 0
    reduce(ev("assistant_delta", {{"delta", "a"}}));  // sequence 1
    // The command card takes the tool card's place in the order, at the end of the list.
    EXPECT_EQ(reduce(ev("shell_begin", {{"id", "x"}})), "live_mutation");
    auto s = snap();
    ASSERT_EQ(keys_of(s), (std::vector<std::string>{"pending:assistant:root:assistant:root", "pending:command:root:x"}));
    EXPECT_EQ(s.items[1].sequence, 0u);
    // Tool events of the same call are then ignored.
    EXPECT_EQ(reduce(ev("tool_end", {{"id", "x"}})), "");
    EXPECT_EQ(reduce(ev("tool_begin", {{"id", "x"}})), "");
    EXPECT_EQ(snap().items.size(), 2u);
    // The next new card continues the sequence.
    reduce(ev("diff", {{"id", "y"}}));
    EXPECT_EQ(snap().items.back().sequence, 2u);
}

TEST_F(TurnProjection, TerminalStatusClearsItems) {
    struct Case {
        Json event;
        bool terminal;
    };
    std::vector<Case> cases = {
        {ev("status", {{"turn_status", "COMPLETED"}}), true},
        {ev("Status", {{"status", " Cancelled "}}), true},
        {ev("status", {{"turn_status", ""}, {"stop_reason", "end_turn"}}), true},
        {ev("status", {{"turn_status", "running"}, {"stop_reason", "end_turn"}}), false},
        {ev("status", {{"status", "thinking"}}), false},
        {ev("status"), false},
    };
    for (const auto& c : cases) {
        TurnProjectionStore fresh;
        fresh.begin_send("c");
        for (const char* id : {"a", "b", "c"}) fresh.reduce_live("c", ev("plan", {{"id", id}, {"turn_id", "t"}}));
        auto before = fresh.snapshot("c");
        auto change = fresh.reduce_live("c", c.event);
        auto after = fresh.snapshot("c");
        if (!c.terminal) {
            EXPECT_FALSE(change) << c.event;
            EXPECT_EQ(after.items.size(), 3u) << c.event;
            continue;
        }
        ASSERT_TRUE(change) << c.event;
        EXPECT_EQ(change->reason, "turn_completed");
        EXPECT_EQ(change->item_count, 0u);
        EXPECT_EQ(change->revision, before.revision + 1);
        EXPECT_EQ(change->generation, before.generation);
        EXPECT_EQ(change->turn_id, "t");
        // Nothing left to clear: nothing reported.
        EXPECT_FALSE(fresh.reduce_live("c", c.event)) << c.event;
        EXPECT_EQ(fresh.snapshot("c").revision, before.revision + 1);
    }
}

TEST_F(TurnProjection, DurableRowsRetireLiveItems) {
    store.begin_send("c");
    reduce(ev("shell_begin", {{"id", "x"}, {"turn_id", "t"}}));
    reduce(ev("assistant_delta", {{"id", "x"}, {"delta", "same call, other family"}}));
    reduce(ev("plan", {{"id", "p"}}));
    // A tool row retires every family of its handoff key.
    auto stored = store.append_transcript_and_acknowledge(conversations, "c",
                                                         Json{{"role", " MCP_Tool "}, {"id", "x"}, {"text", "r"}});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->first["order_id"], 0);  // the row as the store stamped it
    EXPECT_EQ(stored->first["text"], "r");
    ASSERT_TRUE(stored->second);
    EXPECT_EQ(stored->second->reason, "durable_handoff");
    EXPECT_EQ(keys_of(snap()), (std::vector<std::string>{"t:plan:root:p"}));
    ASSERT_EQ(conversations.read_transcript("c")->size(), 1u);

    // Live events of that call are ignored for the rest of the generation.
    EXPECT_EQ(reduce(ev("shell_end", {{"id", "x"}})), "");
    EXPECT_EQ(reduce(ev("shell_end", {{"id", "x"}, {"turn_id", "t"}})), "");
    // A row that retires nothing still remembers its key.
    EXPECT_EQ(row(Json{{"role", "diff"}, {"id", "d"}}), "");
    EXPECT_EQ(reduce(ev("diff", {{"id", "d"}})), "");
    // A row without an id whose family has no item retires nothing and
    // remembers nothing: the default live card of that family still comes.
    EXPECT_EQ(row(Json{{"role", "reasoning"}, {"text", "no id"}}), "");
    EXPECT_EQ(reduce(ev("reasoning_delta", {{"delta", "r"}})), "live_mutation");
    // A row without an id joins the latest item of its family.
    EXPECT_EQ(row(Json{{"role", "reasoning"}}), "durable_handoff");
    // Rows outside the family table change nothing; a "status" row clears all.
    EXPECT_EQ(row(Json{{"role", "user"}, {"id", "p"}}), "");
    EXPECT_EQ(row(Json{{"text", "no role"}}), "");
    EXPECT_EQ(row(Json{{"role", "status"}}), "durable_handoff");
    EXPECT_TRUE(snap().items.empty());
    EXPECT_EQ(row(Json{{"role", "status"}}), "");
    // A row's turn id neither starts a generation nor becomes the turn's.
    auto gen = snap().generation;
    row(Json{{"role", "plan"}, {"id", "q"}, {"turn_id", "other"}});
    EXPECT_EQ(snap().generation, gen);
    EXPECT_EQ(snap().turn_id, "t");

    // The next generation forgets the retired keys.
    store.reduce_live("c", ev("plan", {{"id", "z"}, {"turn_id", "t2"}}));
    EXPECT_EQ(reduce(ev("diff", {{"id", "d"}, {"turn_id", "t2"}})), "live_mutation");

    // An append that fails leaves the projection as it was and writes nothing.
    auto before = snap();
    auto refused = store.append_transcript_and_acknowledge(conversations, "c", Json::array({"not", "an object"}));
    EXPECT_FALSE(refused);
    EXPECT_EQ(to_json(snap()), to_json(before));
}

TEST_F(TurnProjection, RetiredKeysAreBounded) {
    store.begin_send("c");
    for (int i = 0; i <= 256; ++i) row(Json{{"role", "plan"}, {"id", "k" + std::to_string(i)}});
    // 257 keys retired: the oldest was forgotten, the next is still known.
    EXPECT_EQ(reduce(ev("plan", {{"id", "k0"}})), "live_mutation");
    EXPECT_EQ(reduce(ev("plan", {{"id", "k1"}})), "");
    EXPECT_EQ(reduce(ev("plan", {{"id", "k256"}})), "");
}

TEST_F(TurnProjection, AdoptingATurnIdIsReported) {
    // The row names its turn; the projection has none yet. The live event of
    // that call is ignored, but the turn id it brings is news to readers.
    store.begin_send("c");
    row(Json{{"role", "plan"}, {"id", "p"}, {"turn_id", "t"}});
    auto change = store.reduce_live("c", ev("plan", {{"id", "p"}, {"turn_id", "t"}}));
    ASSERT_TRUE(change);
    EXPECT_EQ(change->turn_id, "t");
    EXPECT_EQ(change->item_count, 0u);
    EXPECT_EQ(snap().turn_id, "t");
    EXPECT_EQ(snap().revision, change->revision);
    EXPECT_FALSE(store.reduce_live("c", ev("plan", {{"id", "p"}, {"turn_id", "t"}})));
}

TEST_F(TurnProjection, DecorationAndSnapshotsCarryCardMetadata) {
    store.begin_send("c");
    reduce(ev("assistant_delta", {{"subagent_id", "s"}, {"delta", "orphan"}}));
    reduce(ev("subagent_start", {{"id", "s"}}));
    reduce(ev("assistant_delta", {{"subagent_id", "s"}, {"id", "m"}, {"delta", "a"}}));
    reduce(ev("assistant_end", {{"subagent_id", "s"}, {"id", "m"}}));
    reduce(ev("tool_begin", {{"id", "t"}}));
    reduce(ev("tool_interaction", {{"id", "t"}}));

    Json live = ev("assistant_end", {{"subagent_id", "s"}, {"id", "m"}, {"projection_card_op", "stale"}});
    store.decorate_live_event("c", live);
    EXPECT_EQ(live["projection_card_id"], "active:pending:assistant:s:m");
    EXPECT_EQ(live["projection_card_index"], 2);
    EXPECT_EQ(live["projection_card_op"], "update");
    EXPECT_EQ(live["projection_card_scope"], "active");
    EXPECT_EQ(live["projection_parent_card_id"], "active:pending:subagent:root:s");
    EXPECT_FALSE(live.contains("projection_key"));

    Json root = ev("tool_interaction", {{"id", "t"}});
    store.decorate_live_event("c", root);
    EXPECT_EQ(root["projection_card_op"], "update");
    EXPECT_FALSE(root.contains("projection_parent_card_id"));

    // Without the subagent's live card, the parent is its durable card.
    Json other = ev("plan", {{"subagent_id", "gone"}});
    reduce(other);
    store.decorate_live_event("c", other);
    EXPECT_EQ(other["projection_parent_card_id"], "subagent:gone");

    // Events that land in no item, or are no objects, are left alone; no cell is made.
    for (Json untouched : {ev("plan", {{"id", "nothing"}}), ev("status", {{"status", "completed"}}), Json("text")}) {
        Json before = untouched;
        store.decorate_live_event("c", untouched);
        EXPECT_EQ(untouched, before);
    }
    Json elsewhere = ev("plan");
    store.decorate_live_event("elsewhere", elsewhere);
    EXPECT_EQ(store.cell_count(), 1u);

    auto s = snap();
    ASSERT_EQ(s.items.size(), 5u);
    const auto& sub = s.items[2];
    EXPECT_EQ(sub.card_id, "active:pending:assistant:s:m");
    EXPECT_EQ(sub.parent_card_id, "active:pending:subagent:root:s");
    EXPECT_EQ(s.items[0].parent_card_id, "active:pending:subagent:root:s");
    const auto& tool = s.items[3];
    ASSERT_EQ(tool.events.size(), 2u);
    EXPECT_EQ(tool.events[0]["projection_card_op"], "create");
    EXPECT_EQ(tool.events[1]["projection_card_op"], "update");
    EXPECT_EQ(tool.events[1]["projection_card_index"], tool.sequence);
    EXPECT_EQ(tool.events[1]["projection_key"], tool.key);

    // Two subagent cards of one id (before and after the turn was known):
    // live events and snapshots both hang under the later one.
    store.reduce_live("c", ev("subagent_start", {{"id", "s"}, {"turn_id", "t"}}));
    store.reduce_live("c", ev("plan", {{"id", "q"}, {"subagent_id", "s"}}));
    Json plan = ev("plan", {{"id", "q"}, {"subagent_id", "s"}});
    store.decorate_live_event("c", plan);
    EXPECT_EQ(plan["projection_parent_card_id"], "active:t:subagent:root:s");
    EXPECT_EQ(snap().items.back().parent_card_id, "active:t:subagent:root:s");
}

TEST_F(TurnProjection, JsonOfTheRecords) {
    auto empty = store.snapshot("never");
    EXPECT_EQ(store.cell_count(), 0u);
    EXPECT_EQ(to_json(empty).dump(), R"({"generation":0,"items":[],"revision":0,"truncated":false})");

    auto sent = store.begin_send("a b");
    EXPECT_EQ(to_json(sent).dump(),
              R"({"conversation_id":"a b","generation":1,"item_count":0,"reason":"send_started","revision":1,"truncated":false})");
    auto change = store.reduce_live("a b", ev("plan", {{"turn_id", "t"}, {"subagent_id", "s"}, {"id", "p"}}));
    ASSERT_TRUE(change);
    EXPECT_EQ(to_json(*change).dump(),
              R"({"conversation_id":"a b","generation":1,"item_count":1,"reason":"live_mutation","revision":2,"truncated":false,"turn_id":"t"})");
    EXPECT_EQ(
        to_json(snap("a b")).dump(),
        R"({"generation":1,"items":[{"card_id":"active:t:plan:s:p","events":[{"id":"p","projection_card_id":"active:t:plan:s:p",)"
        R"("projection_card_index":0,"projection_card_op":"create","projection_card_scope":"active","projection_key":"t:plan:s:p",)"
        R"("projection_parent_card_id":"subagent:s","projection_sequence":0,"subagent_id":"s","turn_id":"t","type":"plan"}],)"
        R"("family":"plan","key":"t:plan:s:p","parent_card_id":"subagent:s","scope":"active","sequence":0,"source_id":"p",)"
        R"("subagent_id":"s","turn_id":"t"}],"revision":2,"truncated":false,"turn_id":"t"})");
}

TEST_F(TurnProjection, CellsAreKeyedByTheStoresIdAndRemoved) {
    // "a b" and "a_b" are one conversation on disk, so one live turn.
    store.begin_send("a b");
    auto change = store.reduce_live("a_b", ev("plan", {{"id", "p"}}));
    ASSERT_TRUE(change);
    EXPECT_EQ(change->conversation_id, "a_b");
    EXPECT_EQ(change->generation, 1u);
    EXPECT_EQ(snap("a b").items.size(), 1u);
    EXPECT_EQ(store.cell_count(), 1u);

    // Copies share the registry; a holder of the old cell finishes on it.
    TurnProjectionStore copy = store;
    auto held = copy.cell("a_b");
    copy.remove("a b");
    EXPECT_EQ(store.cell_count(), 0u);
    EXPECT_EQ(held->projection.items.size(), 1u);
    EXPECT_EQ(store.snapshot("a_b").generation, 0u);
    store.remove("never seen");
    EXPECT_EQ(store.begin_send("a_b").generation, 1u);
}

TEST_F(TurnProjection, CountersSaturate) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    {
        auto cell = store.cell("c");
        std::lock_guard lock(cell->state);
        cell->projection.generation = kMax;
        cell->projection.revision = kMax;
        cell->projection.next_sequence = kMax;
    }
    auto sent = store.begin_send("c");
    EXPECT_EQ(sent.generation, kMax);
    EXPECT_EQ(sent.revision, kMax);
    {
        auto cell = store.cell("c");
        std::lock_guard lock(cell->state);
        cell->projection.next_sequence = kMax;
    }
    reduce(ev("plan", {{"id", "a"}}));
    reduce(ev("plan", {{"id", "b"}}));
    auto s = snap();
    EXPECT_EQ(s.items[0].sequence, kMax);
    EXPECT_EQ(s.items[1].sequence, kMax);
    EXPECT_EQ(s.revision, kMax);
}

}  // namespace
}  // namespace zel::server
