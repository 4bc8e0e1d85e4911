// The agent edit ledger: which live diff events are recorded and what a
// recorded diff holds (path, repository paths, line, counts, id), the
// ledger's list, get and remove, the JSON form, and the SipHash that names
// diffs without an id.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/conversations/conversation_store.hpp"
#include "server/edits/agent_edit_ledger.hpp"
#include "server/edits/siphash.hpp"
#include "tests/unit/temp_dir.hpp"

namespace zel::server::edits {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

using zel::test::TempDir;

// 00 01 02 ... of the given length, as the published vectors hash.
std::string counting_bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
    return s;
}

TEST(EditsSipHash, MatchesPublishedVectors) {
    // SipHash-1-3 under the all-zero key (the reference implementation's
    // output); lengths on both sides of the 8-byte block boundaries.
    const std::vector<std::pair<size_t, uint64_t>> zero_key_13 = {
        {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},
        {8, 0xead411e67ebe2eeaULL},  {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL},
        {16, 0x8972188433a5c5b7ULL}, {63, 0x385d3e39e5f37359ULL},
    };
    for (auto [len, expected] : zero_key_13) EXPECT_EQ(siphash13(counting_bytes(len)), expected) << len;

    // SipHash-2-4 under the key 00 01 .. 0f, from the paper and its
    // reference code: the key's halves are read little-endian.
    SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    const std::vector<std::pair<size_t, uint64_t>> keyed_24 = {
        {0, 0x726fdb47dd0e0e31ULL},
        {8, 0x93f5f5799a932462ULL},
        {15, 0xa129ca6149be45e5ULL},
        {63, 0x958a324ceb064572ULL},
    };
    for (auto [len, expected] : keyed_24) EXPECT_EQ(siphash24(counting_bytes(len), key), expected) << len;
}

TEST(EditsLedger, GeneratedIdHashesTheExactBytes) {
    // Expected values computed independently (Python's bytes hash is
    // SipHash-1-3, zero key with PYTHONHASHSEED=0) over the documented bytes.
    EXPECT_EQ(generated_diff_id("c1", std::string("src/x.rs"),
                                "--- a/src/x.rs\n+++ b/src/x.rs\n@@ -1 +1 @@\n-a\n+b", 1700000000000),
              "agent_diff_f87b049022df1a6c");
    EXPECT_EQ(generated_diff_id("c1", std::nullopt, "+x", 1700000000000), "agent_diff_f4e6810a1a8c5035");
    // No leading zeros: this digest's top nibble is 0.
    EXPECT_EQ(generated_diff_id("c1", std::nullopt, "+x", 1700000000032), "agent_diff_57a63b04818b683");
    // An empty path is a path, not the absence of one.
    EXPECT_NE(generated_diff_id("c1", std::string(), "+x", 5), generated_diff_id("c1", std::nullopt, "+x", 5));
    EXPECT_NE(generated_diff_id("c1", std::nullopt, "+x", 5), generated_diff_id("c1", std::nullopt, "+x", 6));
}

TEST(EditsLedger, ReadsDiffTextHelpers) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(diff_lines("a\r\nb\n\nc\n"), (Lines{"a", "b", "", "c"}));
    EXPECT_EQ(diff_lines("a\rb\r"), (Lines{"a\rb\r"}));  // only CR before LF goes
    EXPECT_EQ(diff_lines(""), Lines{});
    EXPECT_EQ(white_space_words("  @@\t-1,2\u00a0+3 @@ x"), (Lines{"@@", "-1,2", "+3", "@@", "x"}));

    const std::vector<std::pair<std::string_view, std::optional<uint64_t>>> numbers = {
        {"15", 15}, {"+15", 15}, {"0", 0}, {"++1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"-1", std::nullopt}, {"1a", std::nullopt}, {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
    };
    for (auto [text, expected] : numbers) EXPECT_EQ(parse_line_number(text), expected) << text;

    Json object = {{"a", "  "}, {"b", 3}, {"c", " x "}, {"d", "y"}};
    EXPECT_EQ(string_from_object(object, {"a", "b", "c", "d"}), "x");
    EXPECT_EQ(string_from_object(object, {"missing", "a"}), std::nullopt);
    EXPECT_EQ(string_from_object(Json::array(), {"a"}), std::nullopt);
}

// A conversation store in a temp folder, a git work tree beside it, and
// helpers to make conversations with given settings.
class LedgerTest : public testing::Test {
protected:
    TempDir tmp;
    stdfs::path repo = tmp.path() / "repo";
    stdfs::path outside = tmp.path() / "plain";
    ConversationStore store{tmp.path() / "data"};
    AgentEditLedger ledger;

    void SetUp() override {
        stdfs::create_directories(repo / "src");
        stdfs::create_directories(outside);
        std::string cmd = "git init -q '" + repo.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string root() const { return repo.string() + "/"; }

    // A conversation with these settings and, when given, its own cwd
    // written into meta.json beside them (creating one copies the settings'
    // cwd into the record, so the two could not differ otherwise).
    void conversation(const std::string& id, Json settings, std::optional<std::string> cwd = std::nullopt) {
        CreateConversationRequest req;
        req.conversation_id = id;
        req.settings = std::move(settings);
        ASSERT_TRUE(store.create(req).has_value());
        if (!cwd) return;
        stdfs::path meta = store.root() / id / "meta.json";
        ASSERT_TRUE(stdfs::exists(meta));
        Json record = Json::parse(std::ifstream(meta));
        record["cwd"] = *cwd;
        std::ofstream(meta, std::ios::trunc) << record.dump();
    }

    std::optional<TrackedAgentDiff> record(const std::string& id, const Json& event) {
        auto r = ledger.record_live_diff(store, id, event);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
        return r ? *r : std::nullopt;
    }
};

TEST_F(LedgerTest, RecordsOnlyForConversationsTrackingEditsWithDiffText) {
    const Json diff = {{"id", "d1"}, {"text", "+x"}};
    struct Case {
        const char* name;
        Json settings;
        Json event;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"tracked", {{"trackEdits", true}}, diff, true},
        {"string true", {{"trackEdits", "true"}}, diff, false},
        {"number 1", {{"trackEdits", 1}}, diff, false},
        {"false", {{"trackEdits", false}}, diff, false},
        {"missing", Json::object(), diff, false},
        {"event not an object", {{"trackEdits", true}}, Json::array({diff}), false},
        {"blank text falls to diff", {{"trackEdits", true}}, {{"id", "d"}, {"text", " \n"}, {"diff", "-y"}}, true},
        {"both blank", {{"trackEdits", true}}, {{"id", "d"}, {"text", " "}, {"diff", "\t"}}, false},
        {"text not a string", {{"trackEdits", true}}, {{"id", "d"}, {"text", 5}}, false},
    };
    for (const auto& c : cases) {
        std::string id = std::string("conv-") + std::to_string(&c - cases.data());
        conversation(id, c.settings);
        EXPECT_EQ(record(id, c.event).has_value(), c.recorded) << c.name;
        EXPECT_EQ(ledger.list(id).size(), c.recorded ? 1u : 0u) << c.name;
    }

    // No meta.json: nothing, and no error.
    EXPECT_FALSE(record("never-created", diff).has_value());

    // A meta.json that cannot be parsed is the store's error, unchanged.
    conversation("broken", {{"trackEdits", true}});
    stdfs::path meta = store.root() / "broken" / "meta.json";
    ASSERT_TRUE(stdfs::exists(meta));
    std::ofstream(meta, std::ios::trunc) << "{not json";
    auto r = ledger.record_live_diff(store, "broken", diff);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(ledger.list("broken").empty());
}

TEST_F(LedgerTest, StoresTrimmedTextWithItsCountsAndDefaults) {
    conversation("c", {{"trackEdits", true}});
    std::string text =
        "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,4 +1,4 @@\n ctx\n-old\n+new\n---dashes\n+++plus\n"
        "\\ No newline at end of file\n-gone";
    auto d = record("c", {{"id", "d1"}, {"text", "\n\n  " + text + "\n \n"}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->diff_text, text);
    EXPECT_EQ(d->diff_bytes, text.size());
    // Headers, and changed lines whose text makes them read like headers,
    // count nothing.
    EXPECT_EQ(d->additions, 1u);
    EXPECT_EQ(d->deletions, 2u);
    EXPECT_EQ(d->source, "appserver_diff");
    EXPECT_TRUE(d->created_at.starts_with("unix_ms:")) << d->created_at;
    EXPECT_EQ(d->column, 1u);

    auto given = record("c", {{"id", "d2"}, {"text", "+a"}, {"source", " tool "}, {"created_at", "2024-01-01"}});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->source, "tool");
    EXPECT_EQ(given->created_at, "2024-01-01");
}

TEST_F(LedgerTest, LineIsTheFirstReadableNewSideStart) {
    conversation("c", {{"trackEdits", true}});
    const std::vector<std::pair<std::string, uint64_t>> cases = {
        {"@@ -12,4 +15,6 @@\n-a\n+b", 15},
        {"@@ -0,0 +1,3 @@\n+a", 1},
        {"@@ -7,2 +0,0 @@\n-a", 1},  // 0 reads as 1
        {"-a\n+b", 1},               // no hunk header
        {"@@ -1 +x,2 @@\n@@ -3 +9 @@\n+b", 9},
        {"@@ -1 +x +4 @@\n+b", 4},   // the next word of the same header
        {"@@ -1 ++12,3 @@\n+b", 12},
        {"ctx\n@@ -1,2 +0300,1 @@ fn f() {\n+b", 300},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto d = record("c", {{"id", "l" + std::to_string(i)}, {"text", cases[i].first}});
        ASSERT_TRUE(d);
        EXPECT_EQ(d->line, cases[i].second) << cases[i].first;
    }
}

TEST_F(LedgerTest, FindsThePathInTheEventOrTheDiffText) {
    conversation("c", {{"trackEdits", true}});
    struct Case {
        Json event;
        std::optional<std::string> path;
    };
    const std::vector<Case> cases = {
        {{{"text", "--- a/src/x.rs\n+++ b/src/x.rs\n@@ -1 +1 @@\n-a\n+b"}}, "src/x.rs"},
        {{{"text", "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+a"}}, "new.txt"},
        {{{"text", "diff --git a/old.txt b/old.txt\n--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-a"}}, "old.txt"},
        {{{"text", "diff --git a/x b/\n+++ b/  \n-a"}}, std::nullopt},
        {{{"text", "@@ -1 +1 @@\n-a\n+b"}}, std::nullopt},
        {{{"text", "+++ b/diff.rs\n+a"}, {"file", " ev.rs "}}, "ev.rs"},
        {{{"text", "+a"}, {"path", "p.rs"}, {"file", "f.rs"}, {"abs", "/a.rs"}}, "p.rs"},
        {{{"text", "+a"}, {"path", " "}, {"rel", "r.rs"}}, "r.rs"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Json event = cases[i].event;
        event["id"] = "p" + std::to_string(i);
        auto d = record("c", event);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->path, cases[i].path) << event.dump();
        // Without a repository there is no root to resolve against.
        EXPECT_EQ(d->repo_root, std::nullopt);
        EXPECT_EQ(d->abs, std::nullopt);
        EXPECT_EQ(d->rel, d->path);
    }
}

TEST_F(LedgerTest, ResolvesPathsAgainstTheRepositoryOfTheWorkingDirectory) {
    conversation("c", {{"trackEdits", true}, {"cwd", " " + (repo / "src").string() + " "}});
    struct Case {
        std::string path;
        std::optional<std::string> abs;
        std::optional<std::string> rel;
    };
    const std::vector<Case> cases = {
        {"src/x.rs", root() + "src/x.rs", "src/x.rs"},
        {"././src/x.rs", root() + "src/x.rs", "src/x.rs"},
        {root() + "src/a.rs", root() + "src/a.rs", "src/a.rs"},
        {repo.string() + "//src/./a.rs", repo.string() + "//src/./a.rs", "src/./a.rs"},
        {"/elsewhere/a.rs", "/elsewhere/a.rs", std::nullopt},
        // A sibling whose name only begins like the root is not inside it.
        {repo.string() + "x/a.rs", repo.string() + "x/a.rs", std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto d = record("c", {{"id", "r" + std::to_string(i)}, {"text", "+a"}, {"path", cases[i].path}});
        ASSERT_TRUE(d);
        EXPECT_EQ(d->repo_root, root());
        EXPECT_EQ(d->path, cases[i].path);
        EXPECT_EQ(d->abs, cases[i].abs) << cases[i].path;
        EXPECT_EQ(d->rel, cases[i].rel) << cases[i].path;
    }
}

TEST_F(LedgerTest, WorkingDirectoryComesFromSettingsElseTheConversation) {
    const Json event = {{"id", "d"}, {"text", "+a"}, {"path", "a.rs"}};
    // The conversation's own cwd serves when settings have none (or a blank one).
    conversation("own", {{"trackEdits", true}, {"cwd", "  "}}, "  " + repo.string() + "  ");
    EXPECT_EQ(record("own", event)->repo_root, root());
    // A settings cwd outside any repository leaves no root: the
    // conversation's cwd is not tried in its place.
    conversation("setting", {{"trackEdits", true}, {"cwd", outside.string()}}, repo.string());
    auto d = record("setting", event);
    EXPECT_EQ(d->repo_root, std::nullopt);
    EXPECT_EQ(d->abs, std::nullopt);
    // A working directory that does not exist finds nothing, quietly.
    conversation("gone", {{"trackEdits", true}, {"cwd", (tmp.path() / "missing").string()}});
    EXPECT_EQ(record("gone", event)->repo_root, std::nullopt);
}

TEST_F(LedgerTest, IdsComeFromTheEventOrAreGeneratedAndAreNeverRecordedTwice) {
    conversation("c", {{"trackEdits", true}});
    EXPECT_EQ(record("c", {{"card_id", " card "}, {"id", 3}, {"text", "+a"}})->id, "card");
    EXPECT_EQ(record("c", {{"request_id", "req"}, {"item_id", " "}, {"text", "+a"}})->id, "req");
    auto generated = record("c", {{"text", "+generated"}});
    ASSERT_TRUE(generated);
    EXPECT_TRUE(generated->id.starts_with("agent_diff_")) << generated->id;

    // The same id again: nothing, and the first recording stays as it was.
    auto first = record("c", {{"id", "same"}, {"text", "+first"}});
    ASSERT_TRUE(first);
    EXPECT_FALSE(record("c", {{"id", "same"}, {"text", "+second"}}).has_value());
    EXPECT_EQ(ledger.get("c", "same"), first);
    EXPECT_EQ(ledger.list("c").size(), 4u);
    // Ids are per conversation.
    conversation("other", {{"trackEdits", true}});
    EXPECT_TRUE(record("other", {{"id", "same"}, {"text", "+x"}}).has_value());
}

TEST_F(LedgerTest, ListGetAndRemoveKeepRecordingOrder) {
    conversation("c", {{"trackEdits", true}});
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(record("c", {{"id", id}, {"text", "+x"}}));
    auto ids = [](const std::vector<TrackedAgentDiff>& diffs) {
        std::string out;
        for (const auto& d : diffs) out += d.id;
        return out;
    };
    EXPECT_EQ(ids(ledger.list("c")), "abcd");
    EXPECT_EQ(ids(ledger.list_newest_first("c")), "dcba");
    EXPECT_EQ(ledger.get("c", "B"), std::nullopt);  // exact, case-sensitive
    EXPECT_EQ(ledger.get("x", "b"), std::nullopt);

    auto removed = ledger.remove("c", "b");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->id, "b");
    EXPECT_EQ(ids(ledger.list("c")), "acd");
    EXPECT_EQ(ledger.remove("c", "b"), std::nullopt);
    EXPECT_EQ(ledger.remove("nobody", "a"), std::nullopt);

    // A copy of the handle is the same ledger; a removed id may be recorded
    // again, at the end.
    AgentEditLedger copy = ledger;
    ASSERT_TRUE(copy.remove("c", "a"));
    ASSERT_TRUE(record("c", {{"id", "b"}, {"text", "+again"}}));
    EXPECT_EQ(ids(ledger.list("c")), "cdb");
    for (const char* id : {"c", "d", "b"}) ASSERT_TRUE(ledger.remove("c", id));
    EXPECT_TRUE(ledger.list("c").empty());
    EXPECT_TRUE(ledger.list_newest_first("c").empty());
}

TEST_F(LedgerTest, JsonFormHasAllFourteenKeysWithNulls) {
    conversation("c", {{"trackEdits", true}});
    auto d = record("c", {{"id", "d"}, {"text", "@@ -2 +3 @@\n-a\n+b"}, {"created_at", "t"}});
    ASSERT_TRUE(d);
    Json expected = {
        {"id", "d"},          {"conversation_id", "c"}, {"path", nullptr},          {"abs", nullptr},
        {"rel", nullptr},     {"line", 3},              {"column", 1},              {"source", "appserver_diff"},
        {"created_at", "t"},  {"repo_root", nullptr},   {"diff_text", d->diff_text}, {"diff_bytes", 17},
        {"additions", 1},     {"deletions", 1},
    };
    EXPECT_EQ(agent_diff_json(*d), expected);
    EXPECT_EQ(agent_diff_json(*d).dump(), expected.dump());  // sorted keys on the wire
    EXPECT_EQ(agent_diffs_json({*d, *d}), Json::array({expected, expected}));
    EXPECT_EQ(agent_diffs_json({}), Json::array());
}

TEST_F(LedgerTest, ConcurrentRecordingsOfOneIdRecordItOnce) {
    conversation("c", {{"trackEdits", true}});
    constexpr int kThreads = 8, kIds = 50;
    std::vector<std::thread> threads;
    std::atomic<int> recorded{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIds; ++i) {
                auto r = ledger.record_live_diff(store, "c", {{"id", std::to_string(i)}, {"text", "+x"}});
                if (r && *r) ++recorded;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(recorded.load(), kIds);
    EXPECT_EQ(ledger.list("c").size(), static_cast<size_t>(kIds));
}

}  // namespace
}  // namespace zel::server::edits
