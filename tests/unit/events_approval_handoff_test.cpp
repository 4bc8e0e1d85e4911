// The handoff event an answered approval announces and the decision row it
// leaves in the transcript: which source wins for each key, the status words,
// the ask-user message numbers, and the row as the store records it.
#include "server/events/approval_handoff.hpp"
#include "tests/unit/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zel::server::events {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

using zel::test::TempDir;

// The event without its clock readings, after checking their form.
Json without_clock(Json event, bool created_from_clock) {
    // Both clock keys are checked, but created_at only when the case says it came from the clock;
    // otherwise the descriptor or render event supplied it, and it stays in the event to be
    // compared with the expected object.
    for (const char* key : {"resolved_at", "created_at"}) {
        if (std::string(key) == "created_at" && !created_from_clock) continue;
        EXPECT_TRUE(event.contains(key)) << key;
        if (!event.contains(key)) continue;
        // rfind with position 0 can only match at the start, so it returns 0 exactly when the
        // value begins with "unix_ms:"; the digits after the prefix vary from run to run and are
        // not checked.
        EXPECT_EQ(event[key].get<std::string>().rfind("unix_ms:", 0), 0u) << event[key];
        // Removing the reading leaves an event that can be compared whole with a fixed expected
        // object.
        event.erase(key);
    }
    return event;
}

// Each case runs a descriptor and a resolution through build_approval_handoff_event and compares
// all but the clock keys; together they show string values being trimmed, render_event keys taking
// precedence over the descriptor's, and the descriptor being used when a render value is blank or
// of the wrong type.
TEST(ApprovalHandoffEvent, KeysComeFromTheRenderEventThenTheDescriptor) {
    struct Case {
        const char* name;
        Json descriptor;
        Json resolution;
        Json expected;  // without resolved_at (and created_at when it comes from the clock)
        // True when neither source has created_at, so without_clock must find a generated reading
        // and strip it.
        bool created_from_clock = false;
    };
    // Trace of the third case: the render id "  x  " trims to "x" and becomes id. The blank
    // request_id "  " gives way to the descriptor's id "r1". kind 5 is not a string, so it becomes
    // "unknown". The render turn_id 3 is replaced by the descriptor's trimmed "t2", yet the render
    // card_id 4 is kept as a number. " DENY " still reads as declined.
    const Case cases[] = {
        {"no render event: the always-present keys and the descriptor's finds; id is the request id",
         {{"request_id", " r1 "}, {"kind", " command "}, {"requestorId", " who "}, {"turn_id", "t1"},
          {"card_id", " c1 "}, {"created_at", "unix_ms:5"}, {"payload", {{"a", 1}}}, {"agent", "alpha"}},
         {{"decision", "approve"}},
         {{"type", "approval_handoff"}, {"conversation_id", "conv"}, {"id", "r1"}, {"request_id", "r1"},
          {"requestor_id", "who"}, {"kind", "command"}, {"request_params", Json::object()},
          {"payload", {{"a", 1}}}, {"turn_id", "t1"}, {"created_at", "unix_ms:5"}, {"card_id", "c1"},
          {"status", "accepted"}, {"decision", "approve"}, {"result", {{"decision", "approve"}}}}},
        {"render event keys are replaced or pass through",
         {{"request_id", "r1"},
          {"render_event",
           {{"type", "approval"}, {"conversation_id", "other"}, {"request_id", "old"}, {"status", "pending"},
            {"agent", "alpha"}, {"order_id", 7}, {"kind", "edit"}, {"created_at", "unix_ms:9"}}}},
         Json::object(),
         {{"type", "approval_handoff"}, {"conversation_id", "conv"}, {"id", "r1"}, {"request_id", "r1"},
          {"kind", "edit"}, {"request_params", Json::object()}, {"payload", Json::object()},
          {"created_at", "unix_ms:9"}, {"agent", "alpha"}, {"order_id", 7}, {"status", "accepted"},
          {"decision", nullptr}, {"result", Json::object()}}},
        {"mistyped render values fall back to the descriptor; blank request_id falls back to id",
         {{"request_id", "  "}, {"id", "r1"}, {"payload", {{"p", true}}}, {"request_params", {{"q", 1}}},
          {"request_method", " tool/run "}, {"turn_id", " t2 "}, {"kind", 5},
          {"render_event",
           {{"id", "  x  "}, {"payload", "text"}, {"request_params", Json::array()}, {"request_method", "  "},
            {"turn_id", 3}, {"card_id", 4}}}},
         {{"decision", " DENY "}},
         {{"type", "approval_handoff"}, {"conversation_id", "conv"}, {"id", "x"}, {"request_id", "r1"},
          {"kind", "unknown"}, {"request_method", "tool/run"}, {"request_params", {{"q", 1}}},
          {"payload", {{"p", true}}}, {"turn_id", "t2"}, {"card_id", 4}, {"status", "declined"},
          {"decision", " DENY "}, {"result", {{"decision", " DENY "}}}},
         true},
        {"the ask-user method in another letter case takes no message number",
         {{"request_id", "r1"}, {"request_method", "Spindle/Ask-User"}},
         {{"success", false}},
         {{"type", "approval_handoff"}, {"conversation_id", "conv"}, {"id", "r1"}, {"request_id", "r1"},
          {"kind", "unknown"}, {"request_method", "Spindle/Ask-User"}, {"request_params", Json::object()},
          {"payload", Json::object()}, {"status", "declined"}, {"decision", nullptr},
          {"result", {{"success", false}}}},
         true},
    };
    // A single store is shared by all cases, so a write by any one of them would show in the
    // existence check that follows the loop.
    TempDir dir;
    ConversationStore store(dir.path());
    for (const auto& c : cases) {
        auto event = build_approval_handoff_event(store, "conv", c.descriptor, c.resolution);
        // The test stops at the first failed build, because the next line dereferences the result.
        ASSERT_TRUE(event) << c.name << ": " << event.error().message;
        EXPECT_EQ(without_clock(*event, c.created_from_clock), c.expected) << c.name;
    }
    // Only an ask-user handoff touches the store.
    EXPECT_FALSE(stdfs::exists(dir.path() / "conversations" / "conv"));
}

// The method " spindle/ask-user " matches after trimming. Each such handoff draws the
// conversation's next message number: the first gets 0 and the second 1, which leaves the counter
// at 2. The render event's order_id of -1 passes through unchanged.
TEST(ApprovalHandoffEvent, AskUserHandoffsTakeSuccessiveMessageNumbers) {
    TempDir dir;
    ConversationStore store(dir.path());
    Json descriptor = {{"request_id", "q1"}, {"requestor_id", "conv"},
                       {"render_event", {{"request_method", " spindle/ask-user "}, {"order_id", -1}}}};
    auto first = build_approval_handoff_event(store, "conv", descriptor, {{"answer", "yes"}});
    auto second = build_approval_handoff_event(store, "conv", descriptor, {{"answer", "no"}});
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["ask_user_msg_id"], 0u);
    EXPECT_EQ((*second)["ask_user_msg_id"], 1u);
    EXPECT_EQ((*first)["request_method"], "spindle/ask-user");
    EXPECT_EQ((*first)["order_id"], -1);
    // Reading the metadata back shows the counter was recorded in the store after the two draws.
    auto meta = store.load_meta("conv");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->ask_user_msg_counter, 2u);
}

// None of the three descriptors has a usable request_id: an empty object, a blank request_id next
// to a numeric id, and a plain string that is not an object. Each gives the same internal error,
// -32603, with a fixed message.
TEST(ApprovalHandoffEvent, FailuresChangeNothing) {
    TempDir dir;
    ConversationStore store(dir.path());
    for (const Json& descriptor : {Json::object(), Json{{"request_id", " "}, {"id", 3}}, Json("r1")}) {
        auto event = build_approval_handoff_event(store, "conv", descriptor, Json::object());
        ASSERT_FALSE(event) << descriptor;
        EXPECT_EQ(event.error(), jsonrpc::RpcError::make(-32603, "pending approval descriptor is missing request_id"));
    }
    // A metadata file that cannot be parsed: the counter cannot be taken.
    stdfs::create_directories(dir.path() / "conversations" / "broken");
    std::ofstream(dir.path() / "conversations" / "broken" / "meta.json") << "{not json";
    auto event = build_approval_handoff_event(store, "broken",
                                              {{"request_id", "q1"}, {"request_method", "spindle/ask-user"}}, {});
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().code, -32603);
    // The error carries a code and a message but no data.
    EXPECT_FALSE(event.error().data);
    EXPECT_FALSE(event.error().message.empty());
}

TEST(ApprovalHandoffEvent, StatusFollowsDecisionThenActionThenSuccess) {
    struct Case {
        Json resolution;
        std::string_view expected;
    };
    // Words match after trimming and regardless of case. An approving decision lets a cancel
    // action win, but a declining decision stands, so "deny" with "cancel" stays declined. An
    // action counts only as a decline or a cancel word: "rejected" and "denied" give accepted.
    // success turns the status to declined only as the boolean false; the string "false" does not.
    // A non-string decision and a blank action fall through to success. An empty resolution gives
    // accepted.
    const Case cases[] = {
        {{{"decision", "Approve"}}, "accepted"},
        {{{"decision", " DENY "}}, "declined"},
        {{{"decision", "Rejected"}}, "declined"},
        {{{"decision", "canceled"}}, "cancelled"},
        {{{"decision", "approve"}, {"action", "cancel"}}, "cancelled"},
        {{{"decision", "deny"}, {"action", "cancel"}}, "declined"},
        {{{"action", "rejected"}, {"success", true}}, "accepted"},
        {{{"action", "denied"}}, "accepted"},
        {{{"action", " Decline "}}, "declined"},
        {{{"success", false}}, "declined"},
        {{{"success", "false"}}, "accepted"},
        {{{"decision", 0}, {"action", "  "}, {"success", false}}, "declined"},
        {Json::object(), "accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(approval_status_from_resolution(c.resolution), c.expected) << c.resolution;
}

TEST(ApprovalDecisionRow, ValuesAndFallbacks) {
    struct Case {
        const char* name;
        Json event;
        Json expected;
    };
    // These eleven keys appear in every row; each is null when the event gives nothing, except
    // payload, which defaults to an empty object.
    const Json base = {{"role", "approval"}, {"event", "approval_decision"}, {"status", nullptr},
                       {"decision", nullptr},  {"result", nullptr},         {"request_method", nullptr},
                       {"payload", Json::object()}, {"diff", nullptr},      {"path", nullptr},
                       {"request_id", nullptr}, {"item_id", nullptr}};
    // with() overlays a case's changes onto base, so each case lists only the keys that differ.
    auto with = [&](Json changes) {
        Json row = base;
        row.update(changes);
        return row;
    };
    // item_id is the trimmed card_id when that is not blank, and the request_id otherwise. id
    // stands in only when the request_id key is absent; a present null stops the lookup. The
    // event's own diff and path win even when null, and the payload's copies are used only when
    // the event lacks the key. A non-object payload becomes an empty object. Of the extra keys,
    // only requestor_id, ask_user_msg_id and turn_id are copied.
    const Case cases[] = {
        {"an empty event: nulls and no optional keys", Json::object(), base},
        {"card id trimmed and used as the item id",
         {{"request_id", "r1"}, {"card_id", "  c9 "}, {"status", "accepted"}, {"decision", "ok"},
          {"result", {{"decision", "ok"}}}, {"request_method", "m"}},
         with({{"request_id", "r1"}, {"card_id", "c9"}, {"item_id", "c9"}, {"status", "accepted"},
               {"decision", "ok"}, {"result", {{"decision", "ok"}}}, {"request_method", "m"}})},
        {"blank card id: none, item id is the request id", {{"request_id", "r1"}, {"card_id", "  "}},
         with({{"request_id", "r1"}, {"item_id", "r1"}})},
        {"no request_id: the id stands in", {{"id", 42}}, with({{"request_id", 42}, {"item_id", 42}})},
        {"request_id present as null ends the search", {{"request_id", nullptr}, {"id", "x"}}, base},
        {"diff and path from the payload",
         {{"payload", {{"diff", "@@ -1 +1 @@"}, {"path", "a.txt"}}}},
         with({{"payload", {{"diff", "@@ -1 +1 @@"}, {"path", "a.txt"}}}, {"diff", "@@ -1 +1 @@"},
               {"path", "a.txt"}})},
        {"the event's own null diff wins over the payload's",
         {{"diff", nullptr}, {"payload", {{"diff", "d"}, {"path", "p"}}}},
         with({{"payload", {{"diff", "d"}, {"path", "p"}}}, {"path", "p"}})},
        {"a string payload: empty object, diff and path from the event alone",
         {{"payload", "text"}, {"diff", {1, 2}}, {"path", 3}}, with({{"diff", {1, 2}}, {"path", 3}})},
        {"optional keys copied as they stand, null included; others stay out",
         {{"requestor_id", nullptr}, {"ask_user_msg_id", 3}, {"turn_id", 7}, {"type", "approval_handoff"},
          {"kind", "k"}, {"conversation_id", "c"}, {"created_at", "x"}, {"resolved_at", "y"}, {"agent", "a"},
          {"request_params", {{"q", 1}}}},
         with({{"requestor_id", nullptr}, {"ask_user_msg_id", 3}, {"turn_id", 7}})},
    };
    for (const auto& c : cases) EXPECT_EQ(approval_decision_row(c.event), c.expected) << c.name;
}

TEST(ApprovalDecisionRow, AppendReturnsTheRowAsRecorded) {
    TempDir dir;
    ConversationStore store(dir.path());
    // The user row fills the transcript's first position, which is why the decision row's order_id
    // is 1.
    ASSERT_TRUE(store.append_transcript("conv", {{"role", "user"}, {"text", "hi"}}));
    auto event = build_approval_handoff_event(store, "conv", {{"request_id", "r1"}}, {{"decision", "deny"}});
    ASSERT_TRUE(event);
    auto recorded = append_approval_handoff_transcript_entry(store, "conv", *event);
    ASSERT_TRUE(recorded) << recorded.error().message;
    EXPECT_EQ((*recorded)["conversation_id"], "conv");
    // order_id, ts and conversation_id are not produced by approval_decision_row, so these checks
    // show what the append adds.
    EXPECT_EQ((*recorded)["order_id"], 1);
    EXPECT_EQ((*recorded)["ts"].get<std::string>().rfind("unix_ms:", 0), 0u);
    EXPECT_EQ((*recorded)["status"], "declined");
    EXPECT_EQ((*recorded)["event"], "approval_decision");
    auto rows = store.read_transcript("conv");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // The file holds the row as returned, less the card metadata the store
    // attaches to what it returns.
    for (auto it = rows->back().begin(); it != rows->back().end(); ++it)
        EXPECT_EQ(it.value(), recorded->value(it.key(), Json())) << it.key();
    // The card id is formed from the request id r1.
    EXPECT_EQ((*recorded)["projection_card_id"], "approval:r1");
}

// A directory at the transcript path makes the append fail, and the failure surfaces as -32603
// with a message and no data.
TEST(ApprovalDecisionRow, AppendFailureIsAnInternalError) {
    TempDir dir;
    ConversationStore store(dir.path());
    // A transcript that is a folder cannot be appended to.
    stdfs::create_directories(dir.path() / "conversations" / "conv" / "transcript.jsonl");
    auto recorded = append_approval_handoff_transcript_entry(store, "conv", {{"request_id", "r1"}});
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().code, -32603);
    EXPECT_FALSE(recorded.error().data);
    EXPECT_FALSE(recorded.error().message.empty());
}

}  // namespace
}  // namespace zel::server::events
