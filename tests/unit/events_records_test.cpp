// Transcript records, import batches and live forwarding against a real
// conversation store in a temporary folder, without a Socket.IO server (the
// emissions are left out; the integration tests see them on the wire).
#include "server/events/transcript_records.hpp"
#include "tests/unit/events_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zel::server::events {
// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace events_records_test {
namespace {

using namespace events_test;

// Each case pairs a raw entry with whether should_skip_adapter_transcript_entry must skip it. A
// role of user is skipped, after trimming and ignoring letter case (" USER\t" counts), unless
// _hydrated_history is the JSON boolean true; the string "true" and the number 1 do not count.
// Other roles, a non-string role, a "type" key in place of "role", and a non-object entry are
// never skipped.
TEST(TranscriptSkipRule, UserMessagesOnlyAsHydratedHistory) {
    struct Case {
        const char* entry;
        bool skipped;
    } cases[] = {
        {R"({"role": "user"})", true},
        {R"({"role": " USER\t"})", true},
        {R"({"role": "user", "_hydrated_history": true})", false},
        {R"({"role": "user", "_hydrated_history": false})", true},
        {R"({"role": "user", "_hydrated_history": "true"})", true},
        {R"({"role": "user", "_hydrated_history": 1})", true},
        {R"({"role": "assistant"})", false},
        {R"({"role": "users"})", false},
        {R"({"role": 5})", false},
        {R"({"type": "user"})", false},
        {R"(["user"])", false},
    };
    // The entry text goes into the failure message because this loop has no SCOPED_TRACE to say
    // which case failed.
    for (const auto& c : cases) EXPECT_EQ(should_skip_adapter_transcript_entry(Json::parse(c.entry)), c.skipped) << c.entry;
}

// Each case is sent as a batch of one record. Skipped entries and entries with a missing or blank
// conversation_id, or that are not objects, produce neither a run nor a failure. A stored entry
// produces one run of one row under the trimmed id, so " c1 " lands in "c1".
TEST_F(EventStores, TranscriptRecordsAreStoredOnceWithoutTheMarker) {
    create("c1");
    struct Case {
        const char* entry;
        bool stored;
    } cases[] = {
        {R"({"conversation_id": "c1", "role": "user", "text": "echo"})", false},
        {R"({"conversation_id": "c1", "role": "user", "text": "s", "_hydrated_history": "true"})", false},
        {R"({"conversation_id": " ", "role": "assistant", "text": "nowhere"})", false},
        {R"({"role": "assistant", "text": "nowhere"})", false},
        {R"(["c1"])", false},
        {R"({"conversation_id": " c1 ", "role": " USER ", "text": "history", "_hydrated_history": true})", true},
        {R"({"conversation_id": "c1", "role": "assistant", "text": "hi", "_hydrated_history": false})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // An error here would mean the whole call failed; per-record problems are reported in
        // failures, which these cases expect to be empty.
        auto got = persist_adapter_transcript_records(rpc(), {Json::parse(c.entry)});
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(got->failures.empty());
        ASSERT_EQ(got->runs.size(), c.stored ? 1u : 0u);
        if (c.stored) {
            EXPECT_EQ(got->runs[0].conversation_id, "c1");
            EXPECT_EQ(got->runs[0].rows, 1u);
        }
    }
    // Only the two stored cases remain, in call order.
    auto stored = rows("c1");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["text"], "history");
    EXPECT_EQ(stored[1]["text"], "hi");
    for (const auto& row : stored) {
        // The marker is dropped from the written row even when it was false, and every row gets
        // its own order_id.
        EXPECT_FALSE(row.contains("_hydrated_history"));
        EXPECT_TRUE(row.contains("order_id"));
    }
    EXPECT_NE(stored[0]["order_id"], stored[1]["order_id"]);
}

TEST_F(EventStores, TranscriptRecordFailuresAreInternalErrors) {
    // A shell row of a conversation with no folder cannot be captured; an id
    // of dots is refused before any store is touched.
    for (const char* entry : {R"({"conversation_id": "nofolder", "role": "shell", "output": "x"})",
                              R"({"conversation_id": "..", "role": "assistant", "text": "x"})"}) {
        // Each entry is sent alone; the call as a whole still succeeds, and the refusal shows up
        // as one per-record failure with the internal-error code -32603.
        auto got = persist_adapter_transcript_records(rpc(), {Json::parse(entry)});
        ASSERT_TRUE(got) << entry;
        EXPECT_TRUE(got->runs.empty()) << entry;
        ASSERT_EQ(got->failures.size(), 1u) << entry;
        EXPECT_EQ(got->failures[0].code, -32603);
    }
    EXPECT_FALSE(stdfs::exists(conversation_dir("nofolder") / "transcript.jsonl"));
    // conversation_dir("..") would resolve to dir_ itself, so this checks that the dots id wrote
    // no transcript at the store root.
    EXPECT_FALSE(stdfs::exists(dir_ / "transcript.jsonl"));
}

// Records that come together are stored one append per run of one
// conversation; a record that fails or is passed over neither ends a run nor
// stops the records after it; each run reports the live cards its rows retired.
TEST_F(EventStores, ConsecutiveRecordsOfAConversationAreStoredAsOneRun) {
    create("c1");
    create("c2");
    // A live delta for item m1 of turn t1 gives c1's turn projection one item, which the stored
    // record carrying item_id m1 is later expected to retire.
    ASSERT_TRUE(forward(Json::parse(
        R"({"conversation_id": "c1", "type": "assistant_delta", "item_id": "m1", "turn_id": "t1", "delta": "he"})")));
    ASSERT_EQ(rpc().turn_projections.snapshot("c1").items.size(), 1u);
    std::vector<Json> entries;
    // Trace of the runs: "a" starts a c1 run, "echo" is a skipped user row, ".." fails, and "b"
    // still joins that c1 run (2 rows). "c" opens a c2 run (1 row), then " c1 " is trimmed to c1
    // and opens a new run with "e" (2 rows).
    for (const char* entry : {
             R"({"conversation_id": "c1", "role": "assistant", "text": "a"})",
             R"({"conversation_id": "c1", "role": "user", "text": "echo"})",
             R"({"conversation_id": "..", "role": "assistant", "text": "refused"})",
             R"({"conversation_id": "c1", "role": "assistant", "item_id": "m1", "turn_id": "t1", "text": "b"})",
             R"({"conversation_id": "c2", "role": "assistant", "text": "c"})",
             R"({"conversation_id": " c1 ", "role": "assistant", "text": "d"})",
             R"({"conversation_id": "c1", "role": "assistant", "text": "e"})",
         })
        entries.push_back(Json::parse(entry));
    auto got = persist_adapter_transcript_records(rpc(), std::move(entries));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->failures.size(), 1u);
    EXPECT_EQ(got->failures[0].code, -32603);
    ASSERT_EQ(got->runs.size(), 3u);
    EXPECT_EQ((std::pair{got->runs[0].conversation_id, got->runs[0].rows}), (std::pair{std::string("c1"), size_t{2}}));
    EXPECT_EQ((std::pair{got->runs[1].conversation_id, got->runs[1].rows}), (std::pair{std::string("c2"), size_t{1}}));
    EXPECT_EQ((std::pair{got->runs[2].conversation_id, got->runs[2].rows}), (std::pair{std::string("c1"), size_t{2}}));
    // The first run reports one change with reason durable_handoff and 0 items left, because row
    // "b" matched the live item m1. The c2 run had no live items, so it reports none.
    ASSERT_EQ(got->runs[0].changes.size(), 1u);
    EXPECT_EQ(got->runs[0].changes[0].reason, "durable_handoff");
    EXPECT_EQ(got->runs[0].changes[0].item_count, 0u);
    EXPECT_TRUE(got->runs[1].changes.empty());
    EXPECT_TRUE(rpc().turn_projections.snapshot("c1").items.empty());

    std::vector<std::string> texts;
    std::vector<uint64_t> orders;
    for (const auto& row : rows("c1")) {
        texts.push_back(row["text"].get<std::string>());
        orders.push_back(row["order_id"].get<uint64_t>());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "d", "e"}));
    // The second c1 append continues the order ids at 2 rather than restarting at 0, so the four
    // rows hold 0 through 3.
    EXPECT_EQ(orders, (std::vector<uint64_t>{0, 1, 2, 3}));
    // The record counts every row of both appends.
    auto meta = rpc().conversations.load_meta("c1");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->transcript_line_count, 4u);
    // The next id to hand out is one past the last stored id 3.
    EXPECT_EQ(meta->next_transcript_order_id, 4u);
    EXPECT_EQ(rows("c2").size(), 1u);
}

TEST_F(EventStores, ImportBatchStoresItsObjectRowsInOrder) {
    create("c1");
    // The top-level id is trimmed to "c1". The elements 1, "x" and null are passed over, as is the
    // unmarked user "echo". The hydrated user row is kept without its marker, and a record naming
    // its own conversation_id keeps it but is still written into c1.
    Json params = Json::parse(R"({"conversation_id": " c1 ", "records": [
        1, "x", null,
        {"role": "assistant", "text": "one"},
        {"role": "user", "text": "echo"},
        {"role": "user", "text": "two", "_hydrated_history": true},
        {"role": "assistant", "text": "three", "conversation_id": "elsewhere"}
    ]})");
    ASSERT_TRUE(persist_import_transcript_batch(rpc(), params));
    auto stored = rows("c1");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]["text"], "one");
    // A record without a conversation_id gets the batch's trimmed id written into it.
    EXPECT_EQ(stored[0]["conversation_id"], "c1");
    EXPECT_EQ(stored[1]["text"], "two");
    EXPECT_FALSE(stored[1].contains("_hydrated_history"));
    EXPECT_EQ(stored[2]["conversation_id"], "elsewhere");
    // The foreign id inside a record creates no folder of its own.
    EXPECT_FALSE(stdfs::exists(conversation_dir("elsewhere")));
}

TEST_F(EventStores, ImportBatchRefusalsWriteNothing) {
    create("c1");
    // Refused cases must fail with -32603 and the exact message. The cases show that a blank or
    // missing id, or params that are not an object, report a missing conversation_id. Absent or
    // non-array records report missing records, and ".." is reported as an invalid id.
    struct Case {
        const char* params;
        const char* message;  // null: succeeds
    } cases[] = {
        {R"({"conversation_id": "  ", "records": [{"role": "assistant"}]})",
         "import transcript batch is missing conversation_id"},
        {R"({"records": []})", "import transcript batch is missing conversation_id"},
        {R"([1])", "import transcript batch is missing conversation_id"},
        {R"({"conversation_id": "c1"})", "import transcript batch is missing records"},
        {R"({"conversation_id": "c1", "records": {"0": {}}})", "import transcript batch is missing records"},
        {R"({"conversation_id": "..", "records": [{"role": "assistant"}]})", "invalid conversation id"},
        {R"({"conversation_id": "c1", "records": []})", nullptr},
        {R"({"conversation_id": "c1", "records": [{"role": "user"}, 5]})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto got = persist_import_transcript_batch(rpc(), Json::parse(c.params));
        if (c.message) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code, -32603);
            EXPECT_EQ(got.error().message, c.message);
        }
    }
    // Neither the empty batch nor the batch whose only object is a skipped user row created a
    // transcript file for c1.
    EXPECT_FALSE(stdfs::exists(conversation_dir("c1") / "transcript.jsonl"));
}

TEST_F(EventStores, ImportBatchCaptureFailureWritesNoRow) {
    // No folder for "fresh", so its shell row cannot be captured.
    Json params = Json::parse(R"({"conversation_id": "fresh", "records": [
        {"role": "assistant", "text": "a"}, {"role": "assistant", "text": "b"},
        {"role": "shell", "output": "ls"}]})");
    auto got = persist_import_transcript_batch(rpc(), params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, -32603);
    EXPECT_FALSE(stdfs::exists(conversation_dir("fresh") / "transcript.jsonl"));
}

TEST_F(EventStores, LiveEventRefusals) {
    // An event without a conversation_id, as an object or an array, is accepted as a no-op. An
    // event with an id must have a string type, a valid id, a request_id when it is an approval,
    // and, for a shell_begin, an existing conversation folder.
    struct Case {
        const char* event;
        std::optional<std::string> error;
    } cases[] = {
        {R"({"type": "tool_begin"})", std::nullopt},
        {R"([1, 2])", std::nullopt},
        {R"({"conversation_id": " c1 "})", "adapter live event is missing type"},
        {R"({"conversation_id": "c1", "type": 5})", "adapter live event is missing type"},
        {R"({"conversation_id": "..", "type": "tool_begin"})", "invalid conversation id"},
        {R"({"conversation_id": "c1", "type": "approval"})", "approval event is missing request_id"},
        {R"({"conversation_id": "nofolder", "type": "shell_begin", "id": "s1", "output": "x"})",
         "conversation not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        auto got = forward(Json::parse(c.event));
        if (!c.error) {
            EXPECT_TRUE(got);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, -32603);
        EXPECT_EQ(got.error().message, *c.error);
    }
    // None of them made a conversation.
    EXPECT_FALSE(stdfs::exists(dir_ / "conversations"));
}

TEST_F(EventStores, LiveEventsReachTheProjectionUnlessSkipped) {
    create("c1");
    // Neither a message event with the text "echo" nor an unknown type adds an item to the
    // projection, though forwarding both succeeds.
    for (const char* event : {R"({"conversation_id": "c1", "type": "message", "text": "echo"})",
                              R"({"conversation_id": "c1", "type": "no_such_type", "text": "x"})"}) {
        ASSERT_TRUE(forward(Json::parse(event))) << event;
        EXPECT_TRUE(rpc().turn_projections.snapshot("c1").items.empty()) << event;
    }
    // Both the id and the type are trimmed, and the type is also matched without regard to letter
    // case: "Tool_Begin " acts as tool_begin and adds one item.
    ASSERT_TRUE(forward(Json::parse(R"({"conversation_id": " c1 ", "type": "Tool_Begin ", "item_id": "t1",
                                        "turn_id": "u1", "tool": "read"})")));
    EXPECT_EQ(rpc().turn_projections.snapshot("c1").items.size(), 1u);
}

TEST_F(EventStores, ApprovalEventsAreStoredUnlessAskUser) {
    create("c1");
    // load_meta is called again on each use, so every check sees the metadata as last stored
    // rather than a copy taken earlier.
    auto pending = [&] { return rpc().conversations.load_meta("c1")->pending_approvals; };
    // The MCP channel stores its own questions, in any letter case.
    ASSERT_TRUE(forward(Json::parse(
        R"({"conversation_id": "c1", "type": "approval", "request_id": "q1", "request_method": "SPINDLE/ASK-USER"})")));
    EXPECT_EQ(pending(), Json::object());

    ASSERT_TRUE(forward(Json::parse(
        R"({"conversation_id": "c1", "type": " APPROVAL", "request_id": "r1", "kind": "exec", "turn_id": "u1"})")));
    // A blank around the ask-user method is not that method here; the
    // descriptor then trims it, and its render event sorts first.
    ASSERT_TRUE(forward(Json::parse(
        R"({"conversation_id": "c1", "type": "approval", "request_id": "q2", "request_method": " spindle/ask-user"})")));
    // Only r1 and q2 were stored. r1 arrived with type " APPROVAL", trimmed and matched without
    // regard to letter case.
    auto stored = pending();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored["r1"]["kind"], "exec");
    // The revision counts stored approvals: r1 is 1 and q2 is 2, so the ask-user question q1,
    // which was not stored, did not advance it.
    EXPECT_EQ(stored["r1"]["pending_approvals_revision"], 1);
    EXPECT_EQ(stored["q2"]["request_method"], "spindle/ask-user");
    EXPECT_EQ(stored["q2"]["render_event"]["order_id"], -1);
    EXPECT_EQ(stored["q2"]["pending_approvals_revision"], 2);
}

}  // namespace
}  // namespace events_records_test
}  // namespace zel::server::events
