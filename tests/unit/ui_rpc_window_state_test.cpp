// The rules of a published window state: the percent encoding of the URL's
// values, the URL's pairs and their order, the view, the title's order of
// sources and the record the host is sent.
#include "server/ui_rpc/window_state_methods.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace zel::server::ui_rpc {
namespace {

using Json = nlohmann::json;

// A-Z, a-z, 0-9 and -._~ pass through unchanged. Every other byte becomes %XX with upper-case hex,
// one escape per byte of a multi-byte character.
TEST(UiWindowState, PercentEncodingKeepsOnlyUnreservedBytes) {
    struct Case {
        std::string_view value;
        std::string_view want;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"h 1", "h%201"},
        {"a/b", "a%2Fb"},
        // What would split or end a query if left as it is.
        {"a&b=c?d#e+f%", "a%26b%3Dc%3Fd%23e%2Bf%25"},
        // Each byte of a multi-byte character on its own, upper-case digits.
        {"\xC3\xA9", "%C3%A9"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
        {std::string_view("\x00\x7F\xFF", 3), "%00%7F%FF"},
    };
    // The last row is built with an explicit length of 3, because the embedded NUL would otherwise
    // end the literal at zero bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        EXPECT_EQ(percent_encode_query_value(c.value), c.want);
    }
}

// Pairs always come in this order: embed=1, host id, token id, the optional console worker,
// conversation id, then view. A worker that is blank after trimming is left out entirely. Values
// are percent encoded, so an & or = inside one stays inside that value.
TEST(UiWindowState, UrlPairsInOrder) {
    struct Case {
        const char* name;
        std::string_view host_id;
        std::string_view token_id;
        std::optional<std::string_view> worker;
        std::string_view conversation_id;
        std::string_view view;
        std::string_view want;
    } cases[] = {
        {"defaults", "h 1", "zel-rs", std::nullopt, "conv_1", "conversation",
         "/app/zel-rs?embed=1&ze2_host_id=h%201&ze2_token_id=zel-rs&conversation_id=conv_1&view=conversation"},
        {"a console worker, trimmed, between the token and the conversation", "h", "t", " w 2 ", "c", "project",
         "/app/zel-rs?embed=1&ze2_host_id=h&ze2_token_id=t&ze2_console_worker_id=w%202&conversation_id=c&view=project"},
        {"a blank console worker is left out", "h", "t", " \t ", "c", "splash",
         "/app/zel-rs?embed=1&ze2_host_id=h&ze2_token_id=t&conversation_id=c&view=splash"},
        {"values cannot add pairs of their own", "h&view=x", "t", std::nullopt, "c&embed=0", "conversation",
         "/app/zel-rs?embed=1&ze2_host_id=h%26view%3Dx&ze2_token_id=t&conversation_id=c%26embed%3D0"
         "&view=conversation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected strings show kWindowBasePath yields /app/zel-rs, the path before the query.
        EXPECT_EQ(build_stateful_conversation_url(kWindowBasePath, c.host_id, c.token_id, c.worker, c.conversation_id,
                                                  c.view),
                  c.want);
    }
}

// The view is trimmed, then matched case-sensitively against conversation, project and splash.
// Anything else, including "Project", blank text or a number, falls back to conversation.
TEST(UiWindowState, ViewIsOneOfThreeOrConversation) {
    struct Case {
        Json params;
        const char* want;
    } cases[] = {
        {Json::object(), "conversation"},
        {Json{{"view", "project"}}, "project"},
        {Json{{"view", "splash"}}, "splash"},
        {Json{{"view", " project "}}, "project"},
        {Json{{"view", "Project"}}, "conversation"},
        {Json{{"view", "settings"}}, "conversation"},
        {Json{{"view", "  "}}, "conversation"},
        {Json{{"view", 1}}, "conversation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(window_view(c.params), c.want);
    }
}

// The lookup order is: the title param (trimmed), the label param, alias, label, the settings
// alias (trimmed), the settings label, title, and finally the conversation id. A title param that
// is blank or not text is skipped.
TEST(UiWindowState, TitleTakesTheFirstSourcePresent) {
    // Every source filled; each case takes the first ones away.
    ConversationMeta full;
    full.conversation_id = "conv_9";
    full.alias = "Alias";
    full.label = "Label";
    full.settings = Json{{"alias", "  Settings alias  "}, {"label", "Settings label"}};
    full.title = "Title";

    struct Case {
        const char* name;
        Json params;
        // The sources are dropped cumulatively in the order listed, so dropped=3 leaves only the
        // settings label, the title and the id.
        int dropped;  // how many of alias, label, settings alias, settings label, title are gone
        const char* want;
    } cases[] = {
        {"the title parameter, trimmed", Json{{"title", " Mine "}, {"label", "Other"}}, 0, "Mine"},
        {"a blank title parameter gives way to the label parameter", Json{{"title", " "}, {"label", "L"}}, 0, "L"},
        {"a title parameter that is no text too", Json{{"title", 7}, {"label", "L"}}, 0, "L"},
        {"the alias", Json::object(), 0, "Alias"},
        {"the label", Json::object(), 1, "Label"},
        {"the settings alias, trimmed", Json::object(), 2, "Settings alias"},
        {"the settings label", Json::object(), 3, "Settings label"},
        {"the title", Json::object(), 4, "Title"},
        {"the conversation id", Json::object(), 5, "conv_9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of full, so one case's removals never carry into the
        // next.
        ConversationMeta meta = full;
        if (c.dropped > 0) meta.alias.reset();
        if (c.dropped > 1) meta.label.reset();
        if (c.dropped > 2) meta.settings.erase("alias");
        if (c.dropped > 3) meta.settings.erase("label");
        if (c.dropped > 4) meta.title.reset();
        EXPECT_EQ(window_title(c.params, meta), c.want);
    }

    // The settings count only as text that is not blank; the record's own
    // fields are used as stored.
    ConversationMeta meta;
    meta.conversation_id = "conv_9";
    // A blank settings alias and a numeric settings label are both skipped. The stored title
    // therefore wins and is returned with its padding intact.
    meta.settings = Json{{"alias", "   "}, {"label", 5}};
    meta.title = " Stored title ";
    EXPECT_EQ(window_title(Json::object(), meta), " Stored title ");
    // The stored label outranks the title and, like the title, is not trimmed.
    meta.label = " padded label ";
    EXPECT_EQ(window_title(Json::object(), meta), " padded label ");
}

// lane repeats app_id and base_url. A null console worker becomes "". url and restore_url are both
// the given url, label and title both carry state.title, and state_kind stays "conversation" even
// though the view is project.
TEST(UiWindowState, RecordForTheHost) {
    WindowState state{.host_id = "h 1",
                      .token_id = "zel-rs",
                      .console_worker_id = std::nullopt,
                      .conversation_id = "conv_1",
                      .view = "project",
                      .title = "My chat"};
    const std::string url = "/app/zel-rs?embed=1&ze2_host_id=h%201";
    const Json want = Json::parse(R"({
        "lane": {"app_id": "zel-rs", "base_url": "/app/zel-rs"},
        "app_id": "zel-rs",
        "base_url": "/app/zel-rs",
        "host_id": "h 1",
        "token_id": "zel-rs",
        "console_worker_id": "",
        "state_kind": "conversation",
        "query_state": {"conversation_id": "conv_1", "view": "project"},
        "url": "/app/zel-rs?embed=1&ze2_host_id=h%201",
        "restore_url": "/app/zel-rs?embed=1&ze2_host_id=h%201",
        "label": "My chat",
        "title": "My chat",
        "activate": false,
        "source": "zel_rs_backend"
    })");
    EXPECT_EQ(window_state_record(state, url), want);

    state.console_worker_id = "w2";
    // Once set, the worker id is copied into the record as is.
    EXPECT_EQ(window_state_record(state, url)["console_worker_id"], "w2");
}

}  // namespace
}  // namespace zel::server::ui_rpc
