/*
 * Tests how inline agent edit decisions from the host are handled. A decision is validated, its
 * params are mapped onto the project diff accept or reject call, the matching pending inline edit
 * records are cleared on success, and state is republished. The fixture swaps both handlers for
 * recorders that return a settable outcome, seeds one pending edit, and captures logs. With no IPC
 * client present, each publish attempt leaves one "no client" log line, and the tests count these
 * to tell whether a publish happened.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_test_support.hpp"
#include "server/host/inline_decisions.hpp"

namespace zel::server::host {
namespace {

using Json = nlohmann::json;
using jsonrpc::RpcError;
using test::HostFixture;
using test::logged;

constexpr std::string_view kNoPublishClient =
    "cannot send sidebar.agentEdits.publish RPC because sidebar IPC client is unavailable";

// The search resumes one byte past each match, so overlapping occurrences are counted too.
size_t count(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(InlineDecisionParams, ProjectParams) {
    struct Case {
        const char* what;
        Json params;
        Json want;  // a string: the error
    };
    // The conversation id is required and checked before the diff id. Keys are tried in order
    // (conversationId, conversation_id; then diffId, diff_id, editId, and a bare id last). Blank
    // or non-string values are skipped and the rest are trimmed. The location is the first
    // non-blank string among projectPath, project_path and cwd, emitted as cwd. force is never
    // forwarded.
    const std::vector<Case> cases = {
        {"empty", Json::object(), "conversationId is required"},
        {"no conversation, a diff", {{"diffId", "d"}}, "conversationId is required"},
        {"no diff id", {{"conversationId", "c"}, {"uri", "u"}}, "editId is required"},
        {"blank and non-string keys are skipped",
         {{"conversationId", " "}, {"conversation_id", " c "}, {"diffId", 5}, {"diff_id", ""}, {"editId", " e "}},
         {{"conversation_id", "c"}, {"diff_id", "e"}}},
        {"diff keys before edit keys", {{"conversationId", "c"}, {"editId", "e"}, {"diffId", "d"}, {"id", "i"}},
         {{"conversation_id", "c"}, {"diff_id", "d"}}},
        {"a bare id", {{"conversation_id", "c"}, {"id", "i"}}, {{"conversation_id", "c"}, {"diff_id", "i"}}},
        {"the project location, never force",
         {{"conversationId", "c"}, {"diffId", "d"}, {"projectPath", ""}, {"project_path", 3}, {"cwd", " /w "},
          {"force", true}},
         {{"conversation_id", "c"}, {"diff_id", "d"}, {"cwd", "/w"}}},
    };
    for (const auto& c : cases) {
        auto got = inline_agent_decision_project_params(c.params);
        if (c.want.is_string()) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().message(), c.want.get<std::string>()) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(*got, c.want) << c.what;
        }
    }
}

// Uri, project path, conversation, session and thread keys are copied in both spellings with their
// values untouched, even null, arrays, numbers or padded strings. Everything else is dropped, so
// params holding none of these give an empty object.
TEST(InlineDecisionParams, DocumentParamsCopyTheirKeysWhateverTheType) {
    const Json params = {{"uri", "file:///a"}, {"projectPath", nullptr}, {"project_path", "/p"},
                         {"conversationId", "c"}, {"conversation_id", 1}, {"sessionId", "s"},
                         {"session_id", Json::array()}, {"threadId", 42}, {"thread_id", " t "},
                         {"decision", "accept"}, {"editId", "e"}, {"force", true}, {"cwd", "/w"}};
    Json want = params;
    for (auto key : {"decision", "editId", "force", "cwd"}) want.erase(key);
    EXPECT_EQ(inline_agent_decision_document_params(params), want);
    EXPECT_EQ(inline_agent_decision_document_params(Json{{"editId", "e"}}), Json::object());
}

// The UI namespace's accept and reject stood in for by recorders that answer
// what the test sets; the link to the host is absent, so every publish logs
// that it found no client.
class InlineDecision : public HostFixture {
protected:
    // Each recorder appends to calls. answer is read when a handler runs, so a test can set it
    // before deciding.
    std::vector<std::pair<std::string, Json>> calls;
    rpc::Outcome answer = Json{{"ok", true}};

    void SetUp() override {
        HostFixture::SetUp();
        handles->decisions->accept = [this](Json params) -> boost::asio::awaitable<rpc::Outcome> {
            calls.emplace_back("accept", std::move(params));
            co_return answer;
        };
        handles->decisions->reject = [this](Json params) -> boost::asio::awaitable<rpc::Outcome> {
            calls.emplace_back("reject", std::move(params));
            co_return answer;
        };
        // One pending inline edit the decisions below may select.
        ASSERT_TRUE(handles->inline_edits.publish(
            Json{{"conversationId", "c1"}, {"uri", "file:///p/a.txt"}, {"edits", {{{"editId", "e1"}}}}}));
    }

    std::string decide(Json params) {
        return logged([&] { run(publish_inline_agent_decision(host(), std::move(params))); });
    }
    // Counts all pending inline edits through list with an empty filter.
    size_t pending() { return (*handles->inline_edits.list(Json::object()))["count"].get<size_t>(); }
};

TEST_F(InlineDecision, RefusedDecisionsChangeAndSendNothing) {
    struct Case {
        Json params;
        std::string warning;
    };
    const Json ids = {{"conversationId", "c1"}, {"editId", "e1"}, {"uri", "file:///p/a.txt"}};
    // Merges the extra keys over the shared ids, overriding any that collide.
    auto with = [&](Json extra) {
        Json p = ids;
        p.update(extra);
        return p;
    };
    // The decision is trimmed and compared case-sensitively, so "Accept" and "rejecting" fail. A
    // missing decision is logged as "". Param errors are reported only after the decision passes.
    // No refused case calls a handler, clears a record or publishes.
    const std::vector<Case> cases = {
        {with({{"decision", "Accept"}}), "inline agent edit decision must be accept or reject decision=Accept"},
        {with({{"decision", "rejecting"}}), "inline agent edit decision must be accept or reject decision=rejecting"},
        {ids, "inline agent edit decision must be accept or reject decision=\"\""},
        {Json{{"decision", "accept"}, {"conversationId", "c1"}, {"uri", "u"}},
         "inline agent edit decision rejected decision=accept error=\"editId is required\""},
        {Json{{"decision", "reject"}, {"editId", "e1"}},
         "inline agent edit decision rejected decision=reject error=\"conversationId is required\""},
        {Json{{"decision", "reject"}, {"editId", "e1"}, {"conversationId", ".."}},
         "inline agent edit decision rejected decision=reject error=\"invalid conversation id\""},
    };
    for (const auto& c : cases) {
        std::string out = decide(c.params);
        EXPECT_NE(out.find(c.warning), std::string::npos) << c.params << "\n" << out;
        EXPECT_EQ(count(out, kNoPublishClient), 0u) << "something was published for " << c.params;
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(pending(), 1u);
}

TEST_F(InlineDecision, AcceptRunsTheProjectOperationClearsAndRepublishes) {
    // The decision " accept " is trimmed, cwd is forwarded and force is not, the pending record is
    // cleared, and state is published once.
    std::string out = decide({{"decision", " accept "},
                              {"conversationId", "c1"},
                              {"editId", "e1"},
                              {"uri", "file:///p/a.txt"},
                              {"cwd", "/elsewhere"},
                              {"force", true}});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "accept");
    EXPECT_EQ(calls[0].second, (Json{{"conversation_id", "c1"}, {"diff_id", "e1"}, {"cwd", "/elsewhere"}}));
    EXPECT_EQ(pending(), 0u) << "the records the host's params select are cleared";
    EXPECT_EQ(count(out, kNoPublishClient), 1u) << out;
}

TEST_F(InlineDecision, AFailedRejectLeavesTheLedgerAndStillRepublishes) {
    // The reject call uses the diff key "d9", while the log names the edit by edit_id "e1". The
    // failure leaves the pending record in place but still publishes once.
    answer = std::unexpected(RpcError::make(-32044, "Tracked diff not found"));
    std::string out = decide({{"decision", "rejected"},
                              {"conversation_id", "c1"},
                              {"diffId", "d9"},
                              {"edit_id", "e1"},
                              {"uri", "file:///p/a.txt"},
                              {"project_path", "/p"}});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "reject");
    EXPECT_EQ(calls[0].second, (Json{{"conversation_id", "c1"}, {"diff_id", "d9"}, {"cwd", "/p"}}));
    EXPECT_EQ(pending(), 1u);
    // The log names the edit by the edit keys first.
    EXPECT_NE(out.find("inline agent edit decision failed through project diff path code=-32044 "
                       "message=\"Tracked diff not found\" decision=rejected conversation_id=c1 edit_id=e1 "
                       "uri=file:///p/a.txt project_path=/p"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, kNoPublishClient), 1u) << out;
}

TEST_F(InlineDecision, DocumentStateNeedsAUri) {
    // Without a uri the notification fails before any publish. With a uri it publishes once.
    std::string out = logged([&] { run(publish_inline_agent_document_state(host(), Json{{"conversationId", "c1"}})); });
    EXPECT_NE(out.find("inline agent edit document state notification failed error=\"uri is required\""),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, kNoPublishClient), 0u);

    out = logged([&] { run(publish_inline_agent_document_state(host(), Json{{"uri", "file:///p/a.txt"}})); });
    EXPECT_EQ(count(out, kNoPublishClient), 1u) << out;
}

}  // namespace
}  // namespace zel::server::host
