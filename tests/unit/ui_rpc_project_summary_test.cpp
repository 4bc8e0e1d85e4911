// What "project.summary.get" adds to the repository summary: the size limit
// read from the params, the conversation's tracked diffs and the transport.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "edits_test_support.hpp"
#include "server/conversations/conversation_store.hpp"
#include "server/edits/agent_edit_ledger.hpp"
#include "server/ui_rpc/project_summary_methods.hpp"

namespace zel::server::ui_rpc {
namespace {

using Json = nlohmann::json;
using edits_test::TempDir;

// Only JSON integers of zero or more are accepted, whether stored as unsigned or signed. Floats
// are rejected even when whole (100.0), and so are text, null and booleans; absence also gives
// nullopt. The kMax case shows the top of the uint64 range passes through without narrowing.
TEST(UiRpcProjectSummary, MaxDiffBytesCountsOnlyNonNegativeIntegers) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        Json params;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"absent", Json::object(), std::nullopt},
        {"zero is handed on", {{"max_diff_bytes", 0}}, 0},
        {"positive", {{"max_diff_bytes", 100}}, 100},
        {"largest unsigned", {{"max_diff_bytes", kMax}}, kMax},
        {"signed but not negative", {{"max_diff_bytes", Json(std::int64_t{7})}}, 7},
        {"negative", {{"max_diff_bytes", -1}}, std::nullopt},
        {"fraction", {{"max_diff_bytes", 2.5}}, std::nullopt},
        {"whole float", {{"max_diff_bytes", 100.0}}, std::nullopt},
        {"string", {{"max_diff_bytes", "100"}}, std::nullopt},
        {"null", {{"max_diff_bytes", nullptr}}, std::nullopt},
        {"boolean", {{"max_diff_bytes", true}}, std::nullopt},
    };
    // SCOPED_TRACE tags any failure with the case name, so a single loop still reports which row
    // broke.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(max_diff_bytes_from_params(c.params), c.want);
    }
    // Parsed text gives the same answers as built values.
    EXPECT_EQ(max_diff_bytes_from_params(Json::parse(R"({"max_diff_bytes": 0})")), 0u);
    // The test expects the parser's reading of -0 to count as the integer zero rather than as a
    // negative number.
    EXPECT_EQ(max_diff_bytes_from_params(Json::parse(R"({"max_diff_bytes": -0})")), 0u);
    EXPECT_EQ(max_diff_bytes_from_params(Json::parse(R"({"max_diff_bytes": -5})")), std::nullopt);
    // Exponent notation parses as a float, so 1e3 is rejected although its value is the whole
    // number 1000.
    EXPECT_EQ(max_diff_bytes_from_params(Json::parse(R"({"max_diff_bytes": 1e3})")), std::nullopt);
}

// A conversation that tracks edits with two recorded diffs, and one more
// conversation with a diff of its own.
class UiRpcAgentDiffs : public testing::Test {
protected:
    // tmp must stay declared before store: members are built in declaration order, and store's
    // initializer calls tmp.path().
    TempDir tmp;
    ConversationStore store{tmp.path() / "data"};
    edits::AgentEditLedger ledger;

    // Both conversations are created with trackEdits on, so the ledger accepts their diffs. d2 is
    // recorded before d1, so the order check below tells record order apart from a sort by id or
    // path.
    void SetUp() override {
        for (const char* id : {"c", "other"}) {
            CreateConversationRequest req;
            req.conversation_id = id;
            req.settings = Json{{"trackEdits", true}};
            ASSERT_TRUE(store.create(req).has_value());
        }
        record("c", {{"id", "d2"}, {"path", "/w/b.txt"}, {"text", "@@ -1 +1 @@\n-a\n+b"}});
        record("c", {{"id", "d1"}, {"path", "/w/a.txt"}, {"text", "@@ -0,0 +1 @@\n+x"}});
        record("other", {{"id", "o1"}, {"path", "/w/o.txt"}, {"text", "+o"}});
    }

    // A result that holds false fails with "not recorded"; an error result shows its full text. An
    // ASSERT here leaves only this helper, not SetUp.
    void record(const std::string& id, const Json& event) {
        auto r = ledger.record_live_diff(store, id, event);
        ASSERT_TRUE(r && *r) << (r ? "not recorded" : r.error().full());
    }
};

TEST_F(UiRpcAgentDiffs, TakesTheNamedConversationsDiffsInRecordedOrder) {
    // The id is padded with spaces and a newline; the expected result is still conversation c's
    // diffs, so the id is trimmed before lookup.
    const Json diffs = agent_diffs_from_params(ledger, {{"conversation_id", "  c\n"}});
    ASSERT_TRUE(diffs.is_array());
    ASSERT_EQ(diffs.size(), 2u);
    EXPECT_EQ(diffs[0]["id"], "d2");
    EXPECT_EQ(diffs[1]["id"], "d1");
    // The reply must match exactly what agent_diffs_json makes of the ledger's own list for c,
    // with nothing added or reordered.
    EXPECT_EQ(diffs, edits::agent_diffs_json(ledger.list("c")));

    // Without a usable id nothing is read: no conversation's diffs leak in.
    for (const Json& params : {Json::object(), Json{{"conversation_id", "   "}}, Json{{"conversation_id", 5}},
                               Json{{"conversation_id", nullptr}}, Json{{"conversation_id", "missing"}},
                               Json{{"conversationId", "c"}}}) {
        // Each rejected params is always an empty array, never null or an error: no id, a blank
        // id, a non-text id, a null id, an unknown id, and the camelCase key.
        SCOPED_TRACE(params.dump());
        EXPECT_EQ(agent_diffs_from_params(ledger, params), Json::array());
    }
}

TEST_F(UiRpcAgentDiffs, SummaryReplyCarriesTheDiffsAndTheTransport) {
    const auto repo = tmp.path() / "repo";
    edits_test::init_repo(repo);
    edits_test::write(repo / "a.txt", "one\n");

    const Json diffs = agent_diffs_from_params(ledger, {{"conversation_id", "c"}});
    // No limit is passed, so the reply's max_diff_bytes of 15360 is the default the summary
    // applies.
    auto reply = project_summary_reply(repo, std::nullopt, diffs);
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ((*reply)["agent_diffs"], diffs);
    EXPECT_EQ((*reply)["transport"], "rpc");
    EXPECT_EQ((*reply)["ok"], true);
    EXPECT_EQ((*reply)["max_diff_bytes"], 15360);
    // Only a.txt was written in the fresh repository, so exactly one file entry is expected.
    ASSERT_EQ((*reply)["files"].size(), 1u);
    EXPECT_EQ((*reply)["files"][0]["path"], "a.txt");

    const auto plain = tmp.path() / "plain";
    std::filesystem::create_directories(plain);
    // A folder with no repository fails even with a limit given, and the error message names the
    // starting folder.
    auto outside = project_summary_reply(plain, 10, diffs);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "No git repository found from " + plain.string());
}

}  // namespace
}  // namespace zel::server::ui_rpc
