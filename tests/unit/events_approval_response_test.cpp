// The steps of "conversation.approval.respond" that decide without a socket:
// which params name the request, what the user's answer becomes, what the MCP
// client receives, which adapter answers confirm, when a declined diff is
// announced, and how an ask-user submission is recorded.
#include "server/events/approval_response.hpp"
#include "tests/unit/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zel::server::events {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

using zel::test::TempDir;

// request_id is tried before the other keys, and the first value that is a non-empty string is
// returned exactly as sent, so " r1 " keeps its spaces. Empty strings and non-strings are passed
// over, not refused: in the third case request_id "" and requestId 7 are skipped and id gives
// "r3". When nothing qualifies, or params is not an object, the result is nullopt.
TEST(ApprovalRespondParams, RequestIdIsTheFirstNonEmptyStringUntrimmed) {
    struct Case {
        Json params;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{{"id", "r1"}}, "r1"},
        {{{"request_id", " r1 "}, {"requestId", "r2"}, {"id", "r3"}}, " r1 "},
        {{{"request_id", ""}, {"requestId", 7}, {"id", "r3"}}, "r3"},
        {{{"request_id", ""}}, std::nullopt},
        {{{"request_id", 12}}, std::nullopt},
        {Json::object(), std::nullopt},
        {Json::array(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(approval_request_id(c.params), c.expected) << c.params;
}

// The resolution is the params' "result" when that is an object, with the params' decision added
// only if the result lacks one, so in the second case the result's "allow" beats the outer "deny".
// A decision is taken only when it is a non-empty string, and a "result" that is no object is
// dropped, so the fourth case ends as an empty object.
TEST(ApprovalRespondParams, ResolutionAndItsNormalizedForm) {
    struct Case {
        const char* name;
        Json params;
        Json resolution;
        Json normalized;
    };
    const Case cases[] = {
        {"decision alone", {{"decision", "deny"}}, {{"decision", "deny"}}, {{"decision", "deny"}}},
        {"the result's own decision stays", {{"decision", "deny"}, {"result", {{"decision", "allow"}, {"n", 1}}}},
         {{"decision", "allow"}, {"n", 1}}, {{"decision", "allow"}, {"n", 1}}},
        {"an empty decision is ignored", {{"decision", ""}}, Json::object(), Json::object()},
        {"a decision that is no string is ignored", {{"decision", false}, {"result", "x"}}, Json::object(),
         Json::object()},
        {"an inner result is what the MCP client gets",
         {{"decision", "accept"}, {"result", {{"result", {{"answer", "blue"}}}}}},
         {{"decision", "accept"}, {"result", {{"answer", "blue"}}}}, {{"answer", "blue"}}},
        {"an empty inner result is still the inner result", {{"result", {{"result", Json::object()}, {"k", 1}}}},
         {{"result", Json::object()}, {"k", 1}}, Json::object()},
        {"an inner result that is no object: the whole resolution", {{"result", {{"result", "text"}}}},
         {{"result", "text"}}, {{"result", "text"}}},
    };
    for (const auto& c : cases) {
        Json resolution = approval_resolution(c.params);
        EXPECT_EQ(resolution, c.resolution) << c.name;
        // Normalising keeps just the inner "result" when it is an object, even an empty one, which
        // drops the sibling "k"; otherwise the resolution goes to the MCP client unchanged.
        EXPECT_EQ(normalize_approval_resolution(resolution), c.normalized) << c.name;
    }
}

// Either "ok" or "resolved" may carry the confirmation, and one true is enough even beside ok
// false. Look-alikes such as the string "true" or 1 do not count, and an answer that is not an
// object never confirms.
TEST(ApprovalRespondAdapter, OnlyABooleanTrueConfirms) {
    struct Case {
        Json answer;
        bool confirms;
    };
    const Case cases[] = {
        {{{"ok", true}}, true},
        {{{"ok", false}, {"resolved", true}}, true},
        {{{"resolved", true}}, true},
        {{{"ok", "true"}}, false},
        {{{"ok", 1}}, false},
        {{{"ok", false}}, false},
        {Json::object(), false},
        {true, false},
        {nullptr, false},
        {"ok", false},
    };
    for (const auto& c : cases) EXPECT_EQ(adapter_confirms_approval(c.answer), c.confirms) << c.answer;
}

// Nothing is announced unless status equals "declined" exactly. The text comes from the event's
// own "diff" key when that key exists, else from the payload's, and may be any JSON such as an
// object. A present but null diff yields nothing without consulting the payload. The id comes from
// request_id and the path from the event, each null when absent.
TEST(ApprovalRespondDiffDeclined, OnlyADeclinedDiffIsAnnounced) {
    struct Case {
        const char* name;
        Json event;
        std::optional<Json> expected;
    };
    const Case cases[] = {
        {"the event's own diff and path",
         {{"status", "declined"}, {"request_id", "r1"}, {"diff", "d"}, {"path", "a.txt"}, {"payload", {{"diff", "x"}}}},
         Json{{"type", "diff_declined"}, {"id", "r1"}, {"text", "d"}, {"path", "a.txt"}, {"conversation_id", "c"}}},
        {"from the payload, no path anywhere",
         {{"status", "declined"}, {"request_id", "r1"}, {"payload", {{"diff", {{"hunks", 2}}}}}},
         Json{{"type", "diff_declined"}, {"id", "r1"}, {"text", {{"hunks", 2}}}, {"path", nullptr},
              {"conversation_id", "c"}}},
        {"the event's null diff wins over the payload's",
         {{"status", "declined"}, {"diff", nullptr}, {"payload", {{"diff", "d"}}}}, std::nullopt},
        {"a string payload has no diff", {{"status", "declined"}, {"payload", "diff"}}, std::nullopt},
        {"no request id: id null", {{"status", "declined"}, {"diff", "d"}},
         Json{{"type", "diff_declined"}, {"id", nullptr}, {"text", "d"}, {"path", nullptr},
              {"conversation_id", "c"}}},
        {"accepted", {{"status", "accepted"}, {"diff", "d"}}, std::nullopt},
        {"cancelled", {{"status", "cancelled"}, {"diff", "d"}}, std::nullopt},
        {"the status word is matched exactly", {{"status", "Declined"}, {"diff", "d"}}, std::nullopt},
    };
    // The second argument is copied into the announcement as conversation_id.
    for (const auto& c : cases) EXPECT_EQ(diff_declined_params(c.event, "c"), c.expected) << c.name;
}

// Recording a submission writes submitted_resolution and a "unix_ms:"-prefixed submitted_at into
// the stored descriptor but leaves its status pending. One upsert and two submissions bring the
// revision to 3, and the same number is stamped into the descriptor's render_event.
TEST(ApprovalRespondSubmission, RecordsTheAnswerAndKeepsTheApprovalPending) {
    TempDir dir;
    ConversationStore store(dir.path());
    Json descriptor = {{"request_method", "spindle/ask-user"}, {"requestor_id", "conv"},
                       {"render_event", {{"type", "approval"}}}};
    ASSERT_TRUE(store.upsert_pending_approval("conv", "q1", descriptor));

    auto first = record_pending_approval_submission(store, "conv", "q1", {{"answer", "red"}});
    ASSERT_TRUE(first) << first.error().message;
    // Answered again before the MCP client acknowledged: the later answer wins.
    auto second = record_pending_approval_submission(store, "conv", "q1", {{"answer", "blue"}});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ((*second)["submitted_resolution"], Json({{"answer", "blue"}}));
    // rfind with position 0 only matches at the start, so comparing the result with 0 is a prefix
    // test.
    EXPECT_EQ((*second)["submitted_at"].get<std::string>().rfind("unix_ms:", 0), 0u);

    auto meta = store.load_meta("conv");
    ASSERT_TRUE(meta);
    const Json& stored = meta->pending_approvals["q1"];
    EXPECT_EQ(stored["status"], "pending");
    EXPECT_EQ(stored["submitted_resolution"], Json({{"answer", "blue"}}));
    EXPECT_EQ(stored["submitted_at"], (*second)["submitted_at"]);
    EXPECT_EQ(meta->pending_approvals_revision, 3u);
    EXPECT_EQ(stored["render_event"]["pending_approvals_revision"], 3u);
}

// A request id that is absent, one that differs only by a leading space (ids are matched
// untrimmed), and a conversation without metadata all fail with RpcError -32009.
TEST(ApprovalRespondSubmission, GoneApprovalsAreNoLongerPendingAndNothingIsCreated) {
    TempDir dir;
    ConversationStore store(dir.path());
    ASSERT_TRUE(store.upsert_pending_approval("conv", "q1", {{"request_method", "spindle/ask-user"}}));
    // The snapshot is taken before the attempts, so the comparison below shows that the failed
    // calls wrote nothing, not even a revision bump.
    auto meta = store.load_meta("conv");
    ASSERT_TRUE(meta);
    struct Case {
        const char* conversation;
        const char* request;
    };
    for (const Case& c : {Case{"conv", "q2"}, Case{"conv", " q1"}, Case{"missing", "q1"}}) {
        auto recorded = record_pending_approval_submission(store, c.conversation, c.request, Json::object());
        ASSERT_FALSE(recorded) << c.conversation << "/" << c.request;
        EXPECT_EQ(recorded.error(), jsonrpc::RpcError::make(-32009, "Approval is no longer pending"));
    }
    // The store keeps each conversation under conversations/<id>, and failing for an unknown
    // conversation must not create that folder.
    EXPECT_FALSE(stdfs::exists(dir.path() / "conversations" / "missing"));
    auto after = store.load_meta("conv");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *meta);
}

}  // namespace
}  // namespace zel::server::events
