// What a tracked diff becomes for the host: the file URI, the sidebar notice,
// the inline publish payload with its hunks, the clear payload and the
// document-state params; and the hunk extraction over diff texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "server/edits/agent_diff_payloads.hpp"
#include "server/edits/inline_edit_ledger.hpp"

namespace zel::server::edits {
namespace {

using Json = nlohmann::json;

TrackedAgentDiff make_diff(std::string diff_text) {
    TrackedAgentDiff d;
    d.id = "X";
    d.conversation_id = "c1";
    d.path = "src/x.rs";
    d.abs = "/r/src/x.rs";
    d.rel = "src/x.rs";
    d.line = 4;
    d.source = "appserver_diff";
    d.created_at = "t";
    d.repo_root = "/r/";
    d.diff_bytes = diff_text.size();
    d.diff_text = std::move(diff_text);
    return d;
}

std::string lines_text(const Json& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : ",") + l.get<std::string>();
    return "[" + out + "]";
}

std::string range_text(const Json& hunk, const char* key) {
    if (!hunk.contains(key)) return "-";
    const Json& r = hunk[key];
    EXPECT_EQ(r["startColumn"], 1);
    EXPECT_EQ(r["endColumn"], 1);
    return std::to_string(r["startLineNumber"].get<uint64_t>()) + "-" +
           std::to_string(r["endLineNumber"].get<uint64_t>());
}

// One hunk in a line: "id kind o<range> m<range> -[removed] +[added] | summary".
std::string hunk_text(const Json& h) {
    EXPECT_EQ(h["state"], "pending");
    return h["hunkId"].get<std::string>() + " " + h["kind"].get<std::string>() + " o" + range_text(h, "originalRange") +
           " m" + range_text(h, "modifiedRange") + " -" + lines_text(h["originalLines"]) + " +" +
           lines_text(h["modifiedLines"]) + " | " + h["summary"].get<std::string>();
}

std::vector<std::string> hunks_of(const std::string& diff_text) {
    auto payload = inline_publish_payload(make_diff(diff_text));
    EXPECT_TRUE(payload);
    std::vector<std::string> out;
    for (const auto& h : (*payload)["edits"][0]["hunks"]) out.push_back(hunk_text(h));
    return out;
}

TEST(EditsPayloads, CutsDiffTextIntoHunks) {
    using Hunks = std::vector<std::string>;
    const std::vector<std::pair<std::string, Hunks>> cases = {
        {"@@ -1,5 +1,5 @@ fn main() {\n a\n-b\n+B\n c\n-d\n+D",
         {"X:hunk-1 modified o2-2 m2-2 -[b] +[B] | fn main() {", "X:hunk-2 modified o4-4 m4-4 -[d] +[D] | fn main() {"}},
        {"@@ -3,0 +4,2 @@\n+x\n+y", {"X:hunk-1 added o3-3 m4-5 -[] +[x,y] | Agent edit hunk"}},
        {"@@ -5,2 +4,0 @@\n-a\n-b", {"X:hunk-1 deleted o5-6 m4-4 -[a,b] +[] | Agent edit hunk"}},
        {"--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c",
         {"X:hunk-1 added o1-1 m1-3 -[] +[a,b,c] | Agent edit hunk"}},
        // A context line splits a removal from an addition.
        {"@@ -1,3 +1,3 @@\n-a\n ctx\n+b",
         {"X:hunk-1 deleted o1-1 m1-1 -[a] +[] | Agent edit hunk", "X:hunk-2 added o3-3 m2-2 -[] +[b] | Agent edit hunk"}},
        // A header whose sides do not read only ends the block; numbering
        // and section go on from where they were.
        {"@@ -10,2 +20,2 @@ first\n-a\n@@ -x +y @@ second\n+b\n@@ -1,1 @@\n-c",
         {"X:hunk-1 deleted o10-10 m20-20 -[a] +[] | first", "X:hunk-2 added o11-11 m20-20 -[] +[b] | first",
          "X:hunk-3 deleted o11-11 m21-21 -[c] +[] | first"}},
        // Several files: one edit, hunks numbered on, counters reset by headers.
        {"diff --git a/a b/a\nindex 1..2 100644\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+y\n"
         "diff --git a/b b/b\n--- a/b\n+++ b/b\n@@ -7,1 +7,2 @@ g\n ctx\n+z",
         {"X:hunk-1 modified o1-1 m1-1 -[x] +[y] | Agent edit hunk", "X:hunk-2 added o8-8 m8-8 -[] +[z] | g"}},
        // The no-newline marker between changed lines keeps one block; the
        // shorter text is an ordinary line and ends it.
        {"@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline\n+c",
         {"X:hunk-1 modified o1-1 m1-1 -[a] +[b] | Agent edit hunk", "X:hunk-2 added o2-2 m2-2 -[] +[c] | Agent edit hunk"}},
        // Changed lines that read like file headers are skipped.
        {"@@ -1,2 +1,2 @@\n--- dashes\n-real\n+++ plus\n+new", {"X:hunk-1 modified o1-1 m1-1 -[real] +[new] | Agent edit hunk"}},
        // An empty line ends the block without moving the counters; CRLF
        // endings are dropped from the texts.
        {"@@ -2 +2 @@ s @@ tail\r\n-a\r\n\r\n+b\r\n", {"X:hunk-1 deleted o2-2 m2-2 -[a] +[] | s", "X:hunk-2 added o3-3 m2-2 -[] +[b] | s"}},
        // A section of white space only is the default text.
        {"@@ -1 +1 @@   \n-a", {"X:hunk-1 deleted o1-1 m1-1 -[a] +[] | Agent edit hunk"}},
        // No changed lines: the fallback hunk at the diff's line.
        {"--- a/x\n+++ b/x\n@@ -1 +1 @@", {"X:hunk-1 modified o- m4-4 -[] +[] | 0 additions, 0 deletions"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(hunks_of(text), expected) << text;
}

TEST(EditsPayloads, ReadsOneSideOfAHunkHeader) {
    using Part = std::optional<std::pair<uint64_t, uint64_t>>;
    const std::vector<std::pair<std::string_view, Part>> cases = {
        {"12,4", std::pair{12, 4}}, {"7", std::pair{7, 1}},   {"0,0", std::pair{1, 0}}, {"+3,+2", std::pair{3, 2}},
        {"5,", std::pair{5, 1}},    {"5,x", std::pair{5, 1}}, {"5,2,9", std::pair{5, 2}}, {"", std::nullopt},
        {"+", std::nullopt},        {"-", std::nullopt},      {"x,2", std::nullopt},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(parse_range_part(text), expected) << text;
    EXPECT_EQ(inline_range(9, 3), Json::parse(R"({"startLineNumber":9,"startColumn":1,"endLineNumber":9,"endColumn":1})"));
}

TEST(EditsPayloads, BuildsEveryPayloadOfADiff) {
    auto d = make_diff("@@ -3 +4 @@\n-a\n+b");
    d.additions = 1;
    d.deletions = 1;
    EXPECT_EQ(*inline_publish_payload(d), Json::parse(R"({
        "conversationId": "c1", "projectPath": "/r/", "source": "appserver_diff", "uri": "file:///r/src/x.rs",
        "edits": [{
            "editId": "X", "revision": 1, "state": "pending", "uri": "file:///r/src/x.rs",
            "path": "/r/src/x.rs", "rel": "src/x.rs", "label": "Agent edit",
            "description": "1 addition, 1 deletion", "source": "appserver_diff", "line": 4,
            "modifiedRange": {"startLineNumber": 4, "startColumn": 1, "endLineNumber": 4, "endColumn": 1},
            "hunks": [{
                "hunkId": "X:hunk-1", "kind": "modified", "state": "pending",
                "originalRange": {"startLineNumber": 3, "startColumn": 1, "endLineNumber": 3, "endColumn": 1},
                "modifiedRange": {"startLineNumber": 4, "startColumn": 1, "endLineNumber": 4, "endColumn": 1},
                "originalLines": ["a"], "modifiedLines": ["b"], "summary": "Agent edit hunk"}]}]})"));
    EXPECT_EQ(*inline_clear_payload(d), Json::parse(R"({"uri": "file:///r/src/x.rs", "editId": "X", "diffId": "X",
        "conversationId": "c1", "projectPath": "/r/", "source": "appserver_diff"})"));
    EXPECT_EQ(*inline_document_state_params(d),
              Json::parse(R"({"uri": "file:///r/src/x.rs", "conversationId": "c1", "projectPath": "/r/"})"));
    EXPECT_EQ(sidebar_payload(d), Json::parse(R"({"path": "/r/src/x.rs", "abs": "/r/src/x.rs", "rel": "src/x.rs",
        "line": 4, "column": 1, "source": "appserver_diff", "conversation_id": "c1", "diff_id": "X"})"));

    // Absent optional values are left out, never null.
    d.repo_root.reset();
    d.rel.reset();
    for (const auto& payload : {*inline_publish_payload(d), *inline_clear_payload(d), *inline_document_state_params(d)})
        EXPECT_FALSE(payload.contains("projectPath")) << payload.dump();
    EXPECT_FALSE((*inline_publish_payload(d))["edits"][0].contains("rel"));
    EXPECT_FALSE(sidebar_payload(d).contains("rel"));
}

TEST(EditsPayloads, FileUriComesFromAbsElsePath) {
    struct Case {
        std::optional<std::string> abs, path;
        std::optional<std::string> uri;
    };
    const std::vector<Case> cases = {
        {"/home/u/my project/a b.rs", "a b.rs", "file:///home/u/my%20project/a%20b.rs"},
        {"/r/#x%y.rs", std::nullopt, "file:///r/#x%y.rs"},
        {std::nullopt, "src/x.rs", "file://src/x.rs"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = make_diff("+a");
        d.abs = c.abs;
        d.path = c.path;
        d.rel.reset();
        EXPECT_EQ(file_uri(d), c.uri);
        Json sidebar = sidebar_payload(d);
        if (c.abs || c.path) {
            EXPECT_EQ(sidebar["path"], c.abs ? *c.abs : *c.path);
            EXPECT_EQ((*inline_publish_payload(d))["edits"][0]["path"], sidebar["path"]);
        } else {
            // Nothing to show inline; the sidebar notice still goes, pathless.
            EXPECT_FALSE(inline_publish_payload(d));
            EXPECT_FALSE(inline_clear_payload(d));
            EXPECT_FALSE(inline_document_state_params(d));
            EXPECT_FALSE(sidebar.contains("path"));
            EXPECT_FALSE(sidebar.contains("abs"));
            EXPECT_EQ(sidebar["diff_id"], "X");
        }
    }
}

TEST(EditsPayloads, DescriptionUsesTheDiffsOwnCounts) {
    const std::vector<std::tuple<uint64_t, uint64_t, std::string>> cases = {
        {1, 0, "1 addition, 0 deletions"}, {3, 1, "3 additions, 1 deletion"}, {0, 2, "0 additions, 2 deletions"}};
    for (const auto& [adds, dels, text] : cases) {
        auto d = make_diff("+a");
        d.additions = adds;
        d.deletions = dels;
        EXPECT_EQ(diff_description(d), text);
        EXPECT_EQ((*inline_publish_payload(d))["edits"][0]["description"], text);
    }
}

// The path the live forwarding takes: publish a tracked diff's payload, read
// its document state, then clear it with the clear payload.
TEST(EditsPayloads, PayloadsDriveTheInlineLedger) {
    InlineAgentEditLedger inline_edits;
    auto d = make_diff("@@ -1 +1 @@\n-a\n+b");
    ASSERT_TRUE(inline_edits.publish(*inline_publish_payload(d)));
    auto state = inline_edits.document_state(*inline_document_state_params(d));
    ASSERT_TRUE(state);
    ASSERT_EQ((*state)["edits"].size(), 1u);
    EXPECT_EQ((*state)["edits"][0]["editId"], "X");
    EXPECT_EQ((*state)["edits"][0]["conversationId"], "c1");
    EXPECT_EQ((*state)["sources"][0]["projectPath"], "/r/");
    auto other = make_diff("+z");
    other.id = "Y";
    ASSERT_TRUE(inline_edits.publish(*inline_publish_payload(other)));

    auto cleared = inline_edits.clear(*inline_clear_payload(d));
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)["removedCount"], 1);
    auto after = inline_edits.document_state(*inline_document_state_params(d));
    ASSERT_EQ((*after)["edits"].size(), 1u);
    EXPECT_EQ((*after)["edits"][0]["editId"], "Y");
}

}  // namespace
}  // namespace zel::server::edits
