/*
 * Tests two host-side paths: recording which conversation the focused sidebar window shows, and
 * inserting a file mention into a conversation's stored draft. A focus report takes its
 * conversation id from query state, then the restore URL, then the URL, and each accepted report
 * replaces the whole snapshot. A mention targets an explicitly named conversation, else the
 * focused window's conversation, else the UI selection. It is encoded as a
 * control-character-delimited envelope appended to the stored draft, with the caret placed after
 * it in UTF-16 units and composer authorship cleared. HostFixture supplies handles, a temporary
 * directory and log capture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_test_support.hpp"
#include "server/host/focused_window.hpp"
#include "server/host/mentions.hpp"

namespace zel::server::host {
namespace {

using Json = nlohmann::json;
using test::HostFixture;
using test::logged;

// The tests search captured logs for these substrings instead of comparing whole lines, because
// the log lines also carry key=value fields.
constexpr std::string_view kNoTarget = "sidebar.window.focused notification did not include a conversation target";
constexpr std::string_view kStale = "focused sidebar window conversation is stale; falling back to active conversation";

// --- reading a conversation out of a window's URL ------------------------------

TEST(FocusedWindowUrl, QueryAndFragment) {
    struct Case {
        const char* url;
        std::optional<std::string> id;
    };
    // Both the query and a fragment that is itself a route with "?" are searched, but a bare
    // fragment is not. Keys are percent-decoded and then matched case-sensitively against both
    // spellings. Pairs are scanned left to right, and the first value that is non-blank once
    // decoded wins. "+" becomes a space and malformed escapes stay literal. Decoded bytes are read
    // as UTF-8, with invalid bytes replaced by U+FFFD (three bytes EF BF BD).
    const std::vector<Case> cases = {
        {"/app?conversationId=c3#tail", "c3"},
        {"/app#/view?conversation_id=c4", "c4"},                      // a client-side route's query
        {"/app?x=1&conversationId=&conversation_id=c5", "c5"},        // an empty value goes on searching
        {"/app?conversationId=a%20b+c", "a b c"},
        {"/app?conversationId=%zz", "%zz"},                           // not an escape: kept
        {"/app?conversationId=ab%2", "ab%2"},                         // cut short at the end
        {"/app?conversation%5Fid=c6", "c6"},                          // the key is decoded too
        {"/app?conversationId=%20%20&conversationId=c7", "c7"},       // blank once decoded
        {"/app?conversationId", std::nullopt},                        // no "=": an empty value
        {"/app?&&conversationId=c8&", "c8"},                          // empty pairs match nothing
        {"/app?a=1#conversationId=c9", std::nullopt},                 // the fragment is not the query
        {"/app/conversationId=c10", std::nullopt},                    // no query at all
        {"/app?conversationId=%E2%9C%93", "\xE2\x9C\x93"},            // UTF-8 escapes make one character
        {"/app?conversationId=%FFx", "\xEF\xBF\xBDx"},               // an invalid byte becomes U+FFFD
        {"/app?ConversationId=c11", std::nullopt},                    // the key's case counts
    };
    for (const auto& c : cases) EXPECT_EQ(conversation_id_from_url(c.url), c.id) << c.url;
}

// The query state must be an object. conversation_id is checked before conversationId, and its
// value is trimmed (" c2 " beats "x"). A blank value passes on to the next key, so "  " yields
// "c3". A string state, a non-string value with no alternative, or no state at all give nothing.
TEST(FocusedWindowUrl, QueryState) {
    EXPECT_EQ(conversation_id_from_query_state(Json{{"conversationId", "c1"}}), "c1");
    EXPECT_EQ(conversation_id_from_query_state(Json{{"conversation_id", " c2 "}, {"conversationId", "x"}}), "c2");
    EXPECT_EQ(conversation_id_from_query_state(Json{{"conversation_id", "  "}, {"conversationId", "c3"}}), "c3");
    EXPECT_EQ(conversation_id_from_query_state(Json("conversationId=c1")), std::nullopt);
    EXPECT_EQ(conversation_id_from_query_state(Json{{"conversation_id", 5}}), std::nullopt);
    EXPECT_EQ(conversation_id_from_query_state(std::nullopt), std::nullopt);
}

// --- the focus report ------------------------------------------------------------

class FocusedWindow : public HostFixture {
protected:
    // Processes `params` after a first report that recorded "before"; the
    // conversation recorded afterwards.
    std::optional<std::string> after_report(const Json& params) {
        // Seeds "before" so that an ignored report and a report naming no conversation both leave
        // "before" in place. Both return true, so only the recorded id shows which case happened.
        EXPECT_TRUE(process_focused_window(*handles, Json{{"query_state", {{"conversation_id", "before"}}}}));
        EXPECT_TRUE(process_focused_window(*handles, params));
        return handles->focused_window.conversation_id();
    }
};

TEST_F(FocusedWindow, WhichReportsAreRecordedAndWhatTheyName) {
    const Json qs = {{"conversationId", "c1"}};
    struct Case {
        const char* what;
        Json params;
        std::string recorded;  // "before": ignored or no target
    };
    // app_id is trimmed and compared case-sensitively to "zel-rs". A blank or non-string app_id
    // defers to appId, and a report with no app id is accepted. Only a boolean false for focused
    // ignores the report. Both query-state spellings are searched. The restore URL is the first
    // non-blank of restore_url and restoreUrl, and if it yields no id the url is tried, so
    // restoreUrl is never consulted when restore_url is set (the case giving "c4").
    const std::vector<Case> cases = {
        {"our app, padded", {{"app_id", " zel-rs "}, {"query_state", qs}}, "c1"},
        {"our app spelled otherwise", {{"app_id", "ZEL-RS"}, {"query_state", qs}}, "before"},
        {"another app", {{"app_id", "other"}, {"query_state", qs}}, "before"},
        {"blank app_id defers to appId", {{"app_id", " "}, {"appId", "other"}, {"query_state", qs}}, "before"},
        {"non-string app_id defers to appId", {{"app_id", 7}, {"appId", "zel-rs"}, {"query_state", qs}}, "c1"},
        {"no app at all", {{"query_state", qs}}, "c1"},
        {"focus lost", {{"focused", false}, {"query_state", qs}}, "before"},
        {"focused as a string", {{"focused", "false"}, {"query_state", qs}}, "c1"},
        {"focused as a number", {{"focused", 0}, {"query_state", qs}}, "c1"},
        {"query state beats the url", {{"query_state", qs}, {"url", "/app?conversationId=u"}}, "c1"},
        {"a string query state is not searched", {{"query_state", "conversationId=q"}, {"url", "/a?conversationId=u"}}, "u"},
        {"blank query_state, then queryState",
         {{"query_state", {{"conversation_id", "  "}}}, {"queryState", {{"conversationId", "c2"}}}}, "c2"},
        {"restore url", {{"restore_url", "/app?conversationId=c3#tail"}}, "c3"},
        {"restore url without an id, then url",
         {{"restore_url", "/app?x=1"}, {"restoreUrl", "/app?conversationId=r"}, {"url", "/app?conversation_id=c4"}}, "c4"},
        {"restoreUrl when restore_url is blank", {{"restore_url", ""}, {"restoreUrl", "/app?conversationId=r"}}, "r"},
        {"no target anywhere", {{"url", "/app"}, {"host_id", "h"}}, "before"},
    };
    for (const auto& c : cases) EXPECT_EQ(after_report(c.params), c.recorded) << c.what;
}

// Snake_case keys win over camelCase (host_id "h1" over hostId), and strings are trimmed (" cl "
// becomes "cl"). ts accepts an integer written as a padded string (" 42 " becomes 42). URLs are
// stored undecoded. A field absent from the new report, such as source, is cleared rather than
// carried over.
TEST_F(FocusedWindow, TheSnapshotIsReplacedWhole) {
    ASSERT_TRUE(process_focused_window(*handles, Json{{"query_state", {{"conversationId", "c0"}}},
                                                      {"client_id", "old"}, {"source", "s"}, {"ts", 1}}));
    const Json params = {{"queryState", {{"conversationId", "c1"}}},
                         {"clientId", " cl "},
                         {"host_id", "h1"},
                         {"hostId", "ignored"},
                         {"stateKind", "k"},
                         {"url", "/app?conversationId=c1&x=%20"},
                         {"restoreUrl", "/r?x=%41"},
                         {"token_id", "t"},
                         {"consoleWorkerId", "w"},
                         {"ts", " 42 "}};
    ASSERT_TRUE(process_focused_window(*handles, params));
    FocusedWindowSnapshot want{
        .client_id = "cl",
        .host_id = "h1",
        .conversation_id = "c1",
        .state_kind = "k",
        .url = "/app?conversationId=c1&x=%20",  // stored as received
        .restore_url = "/r?x=%41",
        .token_id = "t",
        .console_worker_id = "w",
        .source = std::nullopt,  // missing now: gone
        .ts = 42,
    };
    EXPECT_EQ(handles->focused_window.snapshot(), want);

    // A fractional ts such as 1.5 is not accepted and leaves ts empty. The client id is cleared
    // because this report lacks one.
    ASSERT_TRUE(process_focused_window(*handles, Json{{"query_state", {{"conversationId", "c2"}}}, {"ts", 1.5}}));
    EXPECT_EQ(handles->focused_window.snapshot()->ts, std::nullopt);
    EXPECT_EQ(handles->focused_window.snapshot()->client_id, std::nullopt);
}

// Reports ignored for the app or for lost focus log nothing. A report that names no conversation
// logs the warning along with its host id, and an accepted report logs the update with the
// conversation id.
TEST_F(FocusedWindow, LogsOnlyTheMissingTargetAndTheUpdate) {
    std::string out = logged([&] {
        ASSERT_TRUE(process_focused_window(*handles, Json{{"app_id", "other"}}));
        ASSERT_TRUE(process_focused_window(*handles, Json{{"focused", false}}));
    });
    EXPECT_EQ(out, "");
    out = logged([&] { ASSERT_TRUE(process_focused_window(*handles, Json{{"hostId", "h7"}})); });
    EXPECT_NE(out.find(kNoTarget), std::string::npos) << out;
    EXPECT_NE(out.find("host_id=h7"), std::string::npos) << out;
    // A URL that is only "?query" is enough to find the id.
    out = logged([&] { ASSERT_TRUE(process_focused_window(*handles, Json{{"url", "?conversationId=c"}})); });
    EXPECT_NE(out.find("updated focused ZEL-RS sidebar window target"), std::string::npos) << out;
    EXPECT_NE(out.find("conversation_id=c"), std::string::npos) << out;
}

// --- the mention's pieces -----------------------------------------------------------

TEST(MentionContent, Truncation) {
    // first20 carries no trailing newline, which matches what truncation returns.
    std::string lines25;
    for (int i = 1; i <= 25; ++i) lines25 += "l" + std::to_string(i) + "\n";
    std::string first20;
    for (int i = 1; i <= 20; ++i) first20 += (i > 1 ? "\n" : "") + ("l" + std::to_string(i));

    struct Case {
        const char* what;
        Json value;
        std::optional<std::string> want;
    };
    // CRLF becomes LF, while a lone CR is kept. One final line break is removed before counting,
    // so "\n" gives one empty line, i.e. "". Past 20 lines, the first 20 are kept and a note with
    // the total count is appended. Exactly 20 lines are not truncated. Empty or non-string input
    // gives nothing.
    const std::vector<Case> cases = {
        {"CR LF breaks", "a\r\nb\r\n", "a\nb"},
        {"a lone CR stays", "a\rb\r", "a\rb\r"},
        {"one line feed is one empty line", "\n", ""},
        {"empty", "", std::nullopt},
        {"not a string", 5, std::nullopt},
        {"no final break", "a\nb", "a\nb"},
        {"inner empty lines count", "a\n\n\nb\n", "a\n\n\nb"},
        {"25 lines", lines25, first20 + "\n... (truncated, 25 total lines)"},
        {"exactly 20 lines", first20 + "\n", first20},
    };
    for (const auto& c : cases) EXPECT_EQ(truncated_content(&c.value), c.want) << c.what;
    // A null pointer is accepted and treated as absent content.
    EXPECT_EQ(truncated_content(nullptr), std::nullopt);
}

TEST(MentionEnvelope, Bytes) {
    EXPECT_EQ(encode_draft_mention_envelope("notes/a.txt", 12, 14, 0, -1, std::nullopt),
              "\x1eQUILL_MENTION {\"path\":\"notes/a.txt\",\"line\":\"12\",\"endLine\":\"14\"}\x1f");
    EXPECT_EQ(encode_draft_mention_envelope("p", 1, 2, 3, 4, std::string("x\x1e\x1fy\"")),
              "\x1eQUILL_MENTION {\"path\":\"p\",\"line\":\"1\",\"endLine\":\"2\",\"col\":\"3\",\"endCol\":\"4\","
              "\"content\":\"x\\u001e\\u001fy\\\"\"}\x1f");
    EXPECT_EQ(encode_draft_mention_envelope("p", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            std::string()),
              "\x1eQUILL_MENTION {\"path\":\"p\"}\x1f");
}

// A space is inserted before the envelope unless the draft is empty or already ends in whitespace
// (space, tab or newline). A space always follows it. An invalid byte such as 0xFF counts as one
// UTF-16 unit.
TEST(MentionEnvelope, DraftAndCaret) {
    EXPECT_EQ(append_mention_to_draft("hello", "E"), "hello E ");
    EXPECT_EQ(append_mention_to_draft("hello\n", "E"), "hello\nE ");
    EXPECT_EQ(append_mention_to_draft("a\t", "E"), "a\tE ");
    EXPECT_EQ(append_mention_to_draft("a ", "E"), "a E ");
    EXPECT_EQ(append_mention_to_draft("", "E"), "E ");
    // UTF-16 code units: one for U+00E9 and U+2713, two for U+1F600.
    EXPECT_EQ(utf16_length("ab"), 2u);
    EXPECT_EQ(utf16_length("\xC3\xA9\xE2\x9C\x93"), 2u);
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
    EXPECT_EQ(utf16_length("\xFFx"), 2u);
}

// --- the mention ----------------------------------------------------------------------

class Mention : public HostFixture {
protected:
    // run drives the coroutine to completion. meta dereferences twice, so it must only be called
    // for a conversation that exists.
    Result<Json> mention(Json params) { return run(process_mention(host(), std::move(params))); }
    ConversationMeta meta(const std::string& id) { return **handles->conversations.load_meta_if_exists(id); }
};

// path is trimmed, and lineNo accepts a number while endLineNo accepts a numeric string. col 0 and
// endCol -1 are dropped. Content goes through truncation, so "a\r\nb\r\n" becomes "a\nb". The
// draft revision rises by exactly one, and the selection collapses to the draft's end measured in
// UTF-16 units.
TEST_F(Mention, GoesIntoTheStoredDraftWithTheCaretAfterIt) {
    create_conversation("c1", "hello");
    const uint64_t revision = meta("c1").draft_revision;
    auto done = mention({{"path", "  notes/a.txt "},
                         {"conversation_id", "c1"},
                         {"lineNo", 12},
                         {"endLineNo", "14"},
                         {"col", 0},
                         {"endCol", -1},
                         {"content", "a\r\nb\r\n"}});
    ASSERT_TRUE(done) << done.error().message();
    const std::string envelope =
        "\x1eQUILL_MENTION {\"path\":\"notes/a.txt\",\"line\":\"12\",\"endLine\":\"14\",\"content\":\"a\\nb\"}\x1f";
    auto after = meta("c1");
    EXPECT_EQ(after.draft, "hello " + envelope + " ");
    EXPECT_EQ(after.draft_revision, revision + 1);
    const uint64_t caret = utf16_length(*after.draft);
    EXPECT_EQ(after.draft_selection, (ComposerSelection{caret, caret}));

    EXPECT_EQ((*done)["queued"], true);
    EXPECT_EQ((*done)["conversation_id"], "c1");
    EXPECT_EQ((*done)["path"], "notes/a.txt");
    // Operation ids take the form mention_<digits>_<digits>.
    EXPECT_TRUE(std::regex_match((*done)["operation_id"].get<std::string>(), std::regex(R"(mention_\d+_\d+)")));

    // The server wrote the draft: nobody authors it now.
    auto composer = handles->composer.snapshot("c1");
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->selection, (ComposerSelection{caret, caret}));
    EXPECT_EQ(composer->draft_revision, after.draft_revision);
    EXPECT_EQ(composer->author_socket_id, std::nullopt);
}

TEST_F(Mention, CaretCountsUtf16UnitsAndMentionsFollowEachOther) {
    // The caret trace is 2 units for the emoji plus three single spaces plus both envelope byte
    // lengths, which equal their unit counts because the envelopes are ASCII.
    create_conversation("c1", "\xF0\x9F\x98\x80");  // one emoji: two units
    auto first = mention({{"path", "a"}, {"conversationId", "c1"}});
    auto second = mention({{"path", "b"}, {"conversationId", "c1"}});
    ASSERT_TRUE(first && second);
    const std::string a = "\x1eQUILL_MENTION {\"path\":\"a\"}\x1f";
    const std::string b = "\x1eQUILL_MENTION {\"path\":\"b\"}\x1f";
    auto after = meta("c1");
    EXPECT_EQ(after.draft, "\xF0\x9F\x98\x80 " + a + " " + b + " ");
    const uint64_t caret = 2 + 1 + a.size() + 1 + b.size() + 1;  // the envelopes are ASCII
    EXPECT_EQ(after.draft_selection, (ComposerSelection{caret, caret}));

    // The counter moves by one per mention.
    std::smatch m1, m2;
    std::string id1 = (*first)["operation_id"], id2 = (*second)["operation_id"];
    ASSERT_TRUE(std::regex_match(id1, m1, std::regex(R"(mention_\d+_(\d+))")));
    ASSERT_TRUE(std::regex_match(id2, m2, std::regex(R"(mention_\d+_(\d+))")));
    EXPECT_EQ(std::stoull(m2[1]), std::stoull(m1[1]) + 1);
}

// Precedence is an explicit id, then the focused window's conversation, then the UI selection. An
// explicit id that does not exist is an error and never falls back.
TEST_F(Mention, PicksItsConversation) {
    create_conversation("focused");
    create_conversation("selected");
    create_conversation("named");
    ASSERT_TRUE(handles->ui_selection.select("selected", std::nullopt));

    // Named by the host: used, and never replaced by a fallback.
    auto done = mention({{"path", "p"}, {"conversationId", "named"}});
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["conversation_id"], "named");
    done = mention({{"path", "p"}, {"conversationId", "ghost"}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "conversation not found: ghost");

    // 50 focus reports: the last one wins.
    for (int i = 0; i < 50; ++i) {
        std::string id = i == 49 ? "focused" : "stale" + std::to_string(i);
        ASSERT_TRUE(process_focused_window(*handles, Json{{"query_state", {{"conversationId", id}}}}));
    }
    done = mention({{"path", "p"}});
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["conversation_id"], "focused");

    // A focused conversation that is gone: the selected one, with a warning.
    ASSERT_TRUE(process_focused_window(*handles, Json{{"query_state", {{"conversationId", "deleted"}}}}));
    std::string out = logged([&] { done = mention({{"path", "p"}}); });
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["conversation_id"], "selected");
    EXPECT_NE(out.find(kStale), std::string::npos) << out;
    EXPECT_NE(out.find("conversation_id=deleted"), std::string::npos) << out;

    // With the selection cleared and the focused conversation still stale, nothing remains to
    // target.
    ASSERT_TRUE(handles->ui_selection.select(std::nullopt, std::nullopt));
    done = mention({{"path", "p"}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "no active conversation selected");
}

TEST_F(Mention, RefusedBeforeAnyFileIsTouched) {
    // No conversation selected either: the path is judged first.
    struct Case {
        Json params;
        const char* error;
    };
    // Checks run in order: the path first (missing, blank or non-string), then backticks, then the
    // conversation id's validity, and only then the choice of a conversation.
    const std::vector<Case> cases = {
        {Json::object(), "missing mention path"},
        {{{"path", "  "}}, "missing mention path"},
        {{{"path", 7}}, "missing mention path"},
        {{{"path", "a`b"}, {"conversationId", "c1"}}, "mention path cannot contain backticks"},
        {{{"path", "a"}, {"conversationId", ".."}}, "invalid conversation id"},
        {{{"path", "a"}}, "no active conversation selected"},
    };
    for (const auto& c : cases) {
        auto done = mention(c.params);
        ASSERT_FALSE(done) << c.params;
        EXPECT_EQ(done.error().message(), c.error) << c.params;
    }
    // A refusal creates no data directory, and the invalid id ".." gets no composer state.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data")) << "a refused mention wrote something";
    EXPECT_EQ(handles->composer.snapshot(".."), std::nullopt);
}

// After a server-written mention, an author claimed through claim_author no longer owns the
// composer: the author socket is cleared and author_epoch increases.
TEST_F(Mention, AnAuthorWhoseSocketIsGoneLosesTheComposer) {
    create_conversation("c1", "x");
    ASSERT_TRUE(handles->composer.claim_author("c1", "sock-1", "client-1", 1, 0, 0));
    ASSERT_EQ(handles->composer.owner_socket_id("c1"), "sock-1");
    const uint64_t epoch = handles->composer.snapshot("c1")->author_epoch;

    auto done = mention({{"path", "p"}, {"conversation_id", "c1"}});
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["queued"], true);
    EXPECT_EQ(meta("c1").draft, "x \x1eQUILL_MENTION {\"path\":\"p\"}\x1f ");
    auto composer = handles->composer.snapshot("c1");
    EXPECT_EQ(composer->author_socket_id, std::nullopt);
    EXPECT_GT(composer->author_epoch, epoch);
}

}  // namespace
}  // namespace zel::server::host
