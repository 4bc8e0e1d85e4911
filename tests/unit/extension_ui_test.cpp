/*
 * Tests how an extension registry entry's "ui" JSON becomes the UI feature record: a quote-parsing
 * flag for the semantic shell ribbon, request card descriptors with asset URLs, and a tool render
 * policy. Each test feeds raw JSON through with_ui or Json::parse and compares against expected
 * JSON literals. Those literals pin down the accepted spellings, the aliases, the trimming and the
 * fallbacks. A malformed piece is dropped or replaced by a default, and no error is reported.
 */
#include "server/extensions/tool_render_policy.hpp"
#include "server/extensions/ui_features.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zel::server {
namespace {

using Json = nlohmann::json;

// The id is fixed at "ext", so expected asset URLs below contain "/api/extensions/ext/".
// Json::parse throws on invalid text, so every ui literal passed here must be well-formed JSON.
ExtensionRegistryEntry with_ui(const char* ui) {
    ExtensionRegistryEntry e;
    e.id = "ext";
    e.ui = Json::parse(ui);
    return e;
}

// Plain rendering for both request and response with no rules. Tests reuse it as the expected
// value wherever the policy should fall back entirely.
const char* kDefaultPolicy = R"({"default":{"request":{"kind":"plain"},"response":{"kind":"plain"}},"rules":[]})";

// Compares the serialized text, so key order matters. nlohmann::json objects dump keys sorted,
// which puts "semanticShellRibbon" before "toolRenderPolicy". An empty ui object must produce
// exactly this record.
TEST(UiFeatures, DefaultRecordIsTheEmptyUiRecord) {
    EXPECT_EQ(default_ui_features().dump(),
              std::string(R"({"semanticShellRibbon":{"quoteParsing":false},"toolRenderPolicy":)") + kDefaultPolicy +
                  "}");
    EXPECT_EQ(ui_features_for_entry(with_ui("{}")), default_ui_features());
}

// camelCase and snake_case spellings are accepted at both the outer and inner level, in any mix.
// Only a JSON boolean true turns the flag on, so the strings "yes" and "true" both give false.
TEST(UiFeatures, QuoteParsingSpellingsAndPrecedence) {
    struct Case {
        const char* ui;
        bool quote_parsing;
    };
    const Case cases[] = {
        {R"({"semantic_shell_ribbon":{"quote_parsing":true}})", true},
        {R"({"semanticShellRibbon":{"quoteParsing":true}})", true},
        {R"({"semanticShellRibbon":{"quote_parsing":true}})", true},
        // The first spelling present decides whatever its value.
        {R"({"semanticShellRibbon":true,"semantic_shell_ribbon":{"quoteParsing":true}})", false},
        {R"({"semanticShellRibbon":null,"semantic_shell_ribbon":{"quoteParsing":true}})", false},
        {R"({"semanticShellRibbon":{"quoteParsing":"yes","quote_parsing":true}})", false},
        {R"({"semanticShellRibbon":{"quoteParsing":"true"}})", false},
        {R"({"semanticShellRibbon":{"other":true}})", false},
    };
    // The size check ensures no unrecognized ui key leaks into the record, which always has
    // exactly the two feature keys.
    for (const auto& c : cases) {
        auto record = ui_features_for_entry(with_ui(c.ui));
        EXPECT_EQ(record["semanticShellRibbon"], (Json{{"quoteParsing", c.quote_parsing}})) << c.ui;
        EXPECT_EQ(record.size(), 2u) << c.ui;
    }
}

// Cards keep their input order. Entries that are not objects, or that have no module string left
// after trimming, are dropped. The module is trimmed of whitespace and then of leading slashes, so
// "  /cards/approval.js " becomes "cards/approval.js", "///" becomes empty and is dropped, and "/
// x.js" keeps its inner space as " x.js".
TEST(UiFeatures, RequestCardsAreNormalizedInOrder) {
    auto cards = request_cards_for_entry(with_ui(R"({"requestCards":[
        {"module":"  /cards/approval.js ","title":{"t":1}},
        {"module":"///"}, {"module":"   "}, {"module":5}, {"title":"no module"}, "x.js", ["y.js"],
        {"module":"/ x.js","export":"  render  ","module_url":"http://elsewhere/x.js"},
        {"module":"b.js","export":5},
        {"module":"c.js","export":"  "}
    ]})"),
                                         "ext");
    // A missing, non-string or blank export falls back to "renderRequestCard", and a string export
    // is trimmed. module_url is always rebuilt from the id and the module, so a supplied one is
    // ignored. Extra fields such as title pass through unchanged, even when they are objects.
    EXPECT_EQ(cards, Json::parse(R"([
        {"export":"renderRequestCard","module":"cards/approval.js",
         "module_url":"/api/extensions/ext/assets/cards/approval.js","title":{"t":1}},
        {"export":"render","module":" x.js","module_url":"/api/extensions/ext/assets/ x.js"},
        {"export":"renderRequestCard","module":"b.js","module_url":"/api/extensions/ext/assets/b.js"},
        {"export":"renderRequestCard","module":"c.js","module_url":"/api/extensions/ext/assets/c.js"}
    ])"));
    // Only the camelCase key holding an array is read. An object value, the snake_case key, or no
    // key at all yield an empty array.
    for (const char* ui : {R"({"requestCards":{"module":"a.js"}})", R"({"request_cards":[{"module":"a.js"}]})", "{}"})
        EXPECT_EQ(request_cards_for_entry(with_ui(ui), "ext"), Json::array()) << ui;
    // The id is inserted as given.
    EXPECT_EQ(normalize_request_card(Json::parse(R"({"module":"m.js"})"), "a b")->at("module_url"),
              "/api/extensions/a b/assets/m.js");
}

// A string names a kind case-insensitively after trimming, and "json" maps to hljs, keeping the
// trimmed original text as the language (" JSON " gives language "JSON"). In an object the kind is
// lowercased, and the language is kept only for hljs and only when it is not blank. A language
// with no kind implies hljs. A kind of "json" needs a language, and other JSON types give nothing.
TEST(ToolRenderPolicy, Specs) {
    struct Case {
        const char* value;
        const char* spec;  // nullptr: nothing
    };
    const Case cases[] = {
        {R"(" Plain ")", R"({"kind":"plain"})"},
        {R"("HLJS")", R"({"kind":"hljs"})"},
        {R"("markdown")", R"({"kind":"markdown"})"},
        {R"(" JSON ")", R"({"kind":"hljs","language":"JSON"})"},
        {R"("   ")", nullptr},
        {R"({"kind":"HLJS","language":" toml "})", R"({"kind":"hljs","language":"toml"})"},
        {R"({"kind":"hljs","language":" "})", R"({"kind":"hljs"})"},
        {R"({"kind":"Markdown","language":"toml"})", R"({"kind":"markdown"})"},
        {R"({"kind":"json"})", nullptr},
        {R"({"kind":"json","language":"json"})", R"({"kind":"hljs","language":"json"})"},
        {R"({"language":"toml","extra":1})", R"({"kind":"hljs","language":"toml"})"},
        {R"({"kind":5,"language":7})", nullptr},
        {R"({})", nullptr},
        {"null", nullptr},
        {"true", nullptr},
        {"3", nullptr},
        {R"(["plain"])", nullptr},
    };
    for (const auto& c : cases) {
        // When no spec is expected, the failure message dumps what came back.
        auto spec = normalize_tool_render_spec(Json::parse(c.value));
        if (c.spec)
            EXPECT_EQ(spec, Json::parse(c.spec)) << c.value;
        else
            EXPECT_FALSE(spec) << c.value << " gave " << spec->dump();
    }
}

// A missing, non-object or empty policy gives the default. In the default block, "args" aliases
// "request" and "result" aliases "response". The field maps argsFields/argumentsFields and
// resultFields alias requestFields and responseFields, and the first non-empty alias wins. Field
// keys are trimmed, and blank keys and invalid specs are dropped ("n":1). Empty field maps are
// omitted, and an invalid default spec falls back to plain.
TEST(ToolRenderPolicy, PoliciesFromUi) {
    struct Case {
        const char* ui;
        const char* policy;  // nullptr: the default policy
    };
    // Rules must be an array, and non-object entries are dropped. server and toolPrefix are
    // trimmed. tools are trimmed with non-strings and blanks removed, but duplicates are kept.
    // Unknown keys (match, a rule-level kind, a non-string serverPrefix) vanish. A rule left with
    // only a blank servers list and a rule-level kind disappears completely. Output keys come out
    // sorted.
    const Case cases[] = {
        {R"({})", nullptr},
        {R"({"toolRenderPolicy":{}})", nullptr},
        {R"({"toolRenderPolicy":[]})", nullptr},
        {R"({"toolRenderPolicy":"json"})", nullptr},
        {R"({"toolRenderPolicy":{"default":{"args":"JSON","result":"markdown"}}})",
         R"({"default":{"request":{"kind":"hljs","language":"JSON"},"response":{"kind":"markdown"}},"rules":[]})"},
        {R"({"toolRenderPolicy":{"default":{"request":{"kind":"json"}}}})", nullptr},
        {R"({"toolRenderPolicy":{"default":{"requestFields":{},"argsFields":{"command":"shell"," ":"json","n":1}}}})",
         R"({"default":{"request":{"kind":"plain"},"requestFields":{"command":{"kind":"hljs","language":"shell"}},
             "response":{"kind":"plain"}},"rules":[]})"},
        // Of " a" and "a", the later key in byte order wins.
        {R"({"toolRenderPolicy":{"default":{"resultFields":{" a":"plain","a":"markdown"}}}})",
         R"({"default":{"request":{"kind":"plain"},"response":{"kind":"plain"},
             "responseFields":{"a":{"kind":"markdown"}}},"rules":[]})"},
        {R"({"toolRenderPolicy":{"default":{"requestFields":{"x":"plain"},"argsFields":{"y":"plain"}}}})",
         R"({"default":{"request":{"kind":"plain"},"requestFields":{"x":{"kind":"plain"}},
             "response":{"kind":"plain"}},"rules":[]})"},
        {R"({"toolRenderPolicy":{"rules":{"server":"fs"}}})", nullptr},
        {R"({"toolRenderPolicy":{"rules":[
             {"server":" fs ","tools":["read"," ",3,"write "],"request":"json","match":"x"},
             "not a rule",
             {"servers":[" "],"kind":"plain"},
             {"toolPrefix":" git_ ","result":{"kind":"markdown"},"argumentsFields":{"path":"plain"}},
             {"response":"plain","responseFields":{},"resultFields":{"out":"md"}}]}})",
         R"({"default":{"request":{"kind":"plain"},"response":{"kind":"plain"}},"rules":[
             {"request":{"kind":"hljs","language":"json"},"server":"fs","tools":["read","write"]},
             {"requestFields":{"path":{"kind":"plain"}},"response":{"kind":"markdown"},"toolPrefix":"git_"},
             {"response":{"kind":"plain"},"responseFields":{"out":{"kind":"hljs","language":"md"}}}]})"},
        {R"({"toolRenderPolicy":{"rules":[{"tools":["a","a"],"serverPrefix":5}]}})",
         R"({"default":{"request":{"kind":"plain"},"response":{"kind":"plain"}},"rules":[{"tools":["a","a"]}]})"},
    };
    for (const auto& c : cases) {
        auto expected = Json::parse(c.policy ? c.policy : kDefaultPolicy);
        EXPECT_EQ(tool_render_policy_from_ui(Json::parse(c.ui)), expected) << c.ui;
    }
    // ui_features_for_entry embeds this same policy under "toolRenderPolicy".
    EXPECT_EQ(ui_features_for_entry(with_ui(R"({"toolRenderPolicy":{"default":{"args":"markdown"}}})"))
                  ["toolRenderPolicy"]["default"]["request"],
              Json::parse(R"({"kind":"markdown"})"));
    // An unusable first alias does not block a later one.
    auto alias = tool_render_policy_from_ui(
        Json::parse(R"({"toolRenderPolicy":{"default":{"request":5,"args":"markdown","arguments":"plain"}}})"));
    EXPECT_EQ(alias["default"]["request"], Json::parse(R"({"kind":"markdown"})"));
}

}  // namespace
}  // namespace zel::server
