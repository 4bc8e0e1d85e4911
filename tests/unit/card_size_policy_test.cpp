// Size bounds of card events: cuts at character boundaries with their notes,
// the members each kind bounds, structured previews, view lines and search
// rows.
#include "server/projection/card_size_policy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "server/conversations/json_text.hpp"

namespace zel::server {
namespace {

using Json = nlohmann::json;

std::string repeat(std::string_view unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(CardSizePolicy, CutsAtCharacterBoundaries) {
    const std::string e = "\xc3\xa9";          // é, 2 bytes
    const std::string g = "\xf0\x9f\x98\x80";  // 😀, 4 bytes
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{
             {"abc", 3, "abc"},
             {"abc", 5, "abc"},
             {"abc", 0, ""},
             {"h" + e + "llo", 2, "h"},
             {"h" + e + "llo", 3, "h" + e},
             {g + g, 7, g},
             {g, 3, ""},
         }) {
        EXPECT_EQ(truncate_at_char_boundary(c.text, c.max), c.expected) << c.text << " " << c.max;
    }
}

TEST(CardSizePolicy, TruncatedTextKeepsTheLimitWithItsNote) {
    // Fits: unchanged.
    auto same = truncate_text_with_note(std::string(16384, 'a'), 16384, "output");
    EXPECT_FALSE(same.truncated);
    EXPECT_EQ(same.text.size(), 16384u);

    // One byte over: 16323 kept bytes and the 61-byte note.
    const std::string note = "\n... (output truncated, showing at most 16384 of 16385 bytes)";
    ASSERT_EQ(note.size(), 61u);
    auto cut = truncate_text_with_note(std::string(16385, 'a'), 16384, "output");
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.text, std::string(16323, 'a') + note);

    // The cut would split a 2-byte character: one byte less is kept.
    std::string wide = repeat("\xc3\xa9", 8201);  // 16402 bytes, characters at even offsets
    auto narrow = truncate_text_with_note(wide, 16384, "output");
    EXPECT_EQ(narrow.text.size(), 16383u);
    EXPECT_TRUE(text::valid_utf8(narrow.text));
    EXPECT_TRUE(narrow.text.ends_with("\n... (output truncated, showing at most 16384 of 16402 bytes)"));

    // A note longer than the limit is itself cut to the limit.
    auto tiny = truncate_text_with_note("abcdefghijklmnop", 12, "line");
    EXPECT_TRUE(tiny.truncated);
    EXPECT_EQ(tiny.text, "\n... (line t");
}

TEST(CardSizePolicy, TextMembersByKind) {
    const std::string big(20000, 'x');
    struct Case {
        const char* what;
        Json event;
        bool live;  // live event (kind from "type") or transcript entry (kind from "role")
        std::vector<std::string> cut_members;
        std::optional<std::string> note;
    };
    std::vector<Case> cases = {
        {"command output", {{"type", "shell_end"}, {"output", big}}, true, {"output"}, "output truncated to 16 KiB"},
        {"kind trimmed and lowered", {{"type", " SHELL_END\t"}, {"output", big}}, true, {"output"},
         "output truncated to 16 KiB"},
        {"last member cut names the note",
         {{"type", "command_result"}, {"stdout", big}, {"stderr", big}, {"output", "short"}},
         true,
         {"stdout", "stderr"},
         "stderr truncated to 16 KiB"},
        {"shell delta", {{"type", "shell_delta"}, {"delta", big}}, true, {"delta"}, "delta truncated to 16 KiB"},
        {"shell begin is never bounded", {{"type", "shell_begin"}, {"output", big}}, true, {}, std::nullopt},
        {"assistant delta is never bounded", {{"type", "assistant_delta"}, {"delta", big}}, true, {}, std::nullopt},
        {"tool delta", {{"type", "tool_delta"}, {"delta", big}, {"stdout", big}}, true, {"delta"},
         "delta truncated to 16 KiB"},
        {"row dispatched on role, not type",
         {{"role", "command"}, {"type", "view"}, {"output", big}, {"content", big}},
         false,
         {"output"},
         "output truncated to 16 KiB"},
        {"live event dispatched on type, not role",
         {{"role", "command"}, {"type", "assistant_delta"}, {"output", big}},
         true,
         {},
         std::nullopt},
        {"mcp tool row", {{"role", "mcp_tool"}, {"output", big}}, false, {"output"}, "output truncated to 16 KiB"},
        {"non-string member left alone", {{"type", "shell_end"}, {"output", 12}}, true, {}, std::nullopt},
    };
    for (auto& c : cases) {
        Json before = c.event;
        Json event = c.event;
        if (c.live) {
            sanitize_live_card_event(event);
        } else {
            sanitize_transcript_card_entry(event);
        }
        if (!c.note) {
            EXPECT_EQ(event, before) << c.what;
            continue;
        }
        EXPECT_EQ(event["truncated"], true) << c.what;
        EXPECT_EQ(event["truncation_note"], *c.note) << c.what;
        for (const auto& m : c.cut_members) {
            const std::string& text = event[m].get_ref<const std::string&>();
            EXPECT_EQ(text.size(), 16384u) << c.what << " " << m;
            EXPECT_TRUE(text.ends_with("\n... (" + m + " truncated, showing at most 16384 of 20000 bytes)"))
                << c.what << " " << m;
        }
        // Nothing else was touched.
        for (auto& [key, value] : before.items()) {
            if (std::find(c.cut_members.begin(), c.cut_members.end(), key) != c.cut_members.end()) continue;
            EXPECT_EQ(event[key], value) << c.what << " " << key;
        }
    }
    Json not_object = Json::array({big});
    Json copy = not_object;
    sanitize_live_card_event(copy);
    EXPECT_EQ(copy, not_object);
}

TEST(CardSizePolicy, StructuredResultsBecomePreviews) {
    // {"a":"x..","b":"x.."}: 15 bytes of syntax around the strings.
    Json result = {{"a", std::string(10000, 'x')}, {"b", std::string(9985, 'x')}};
    ASSERT_EQ(result.dump().size(), 20000u);
    Json event = {{"type", "tool_end"}, {"result", result}};
    sanitize_live_card_event(event);
    EXPECT_EQ(event["truncation_note"], "result truncated to 16 KiB");
    EXPECT_EQ(event["truncated"], true);
    const Json& preview = event["result"];
    ASSERT_TRUE(preview.is_object());
    EXPECT_EQ(preview.size(), 3u);
    EXPECT_EQ(preview["truncated"], true);
    EXPECT_EQ(preview["original_bytes"], 20000);
    const std::string& text = preview["preview"].get_ref<const std::string&>();
    EXPECT_EQ(text.size(), 16384u);
    EXPECT_EQ(text, truncate_text_with_note(*compact_json_text(result), 16384, "output").text);
    EXPECT_TRUE(text.ends_with("\n... (output truncated, showing at most 16384 of 20000 bytes)"));
    // One level alone gives the same preview.
    Json direct = result;
    EXPECT_TRUE(cap_structured_output(direct));
    EXPECT_EQ(direct, preview);

    // A string result is cut with label "output"; the event's note names the member.
    Json string_result = {{"role", "tool"}, {"result", std::string(20000, 'r')}};
    sanitize_transcript_card_entry(string_result);
    EXPECT_EQ(string_result["truncation_note"], "result truncated to 16 KiB");
    EXPECT_TRUE(string_result["result"].get_ref<const std::string&>().ends_with(
        "\n... (output truncated, showing at most 16384 of 20000 bytes)"));

    // Both members: "response" comes last and names the note.
    Json both = {{"type", "tool_interaction"},
                 {"result", {{"n", 1}, {"long", std::string(17000, 'l')}}},
                 {"response", {std::string(30000, 'z'), "short"}}};
    sanitize_live_card_event(both);
    EXPECT_EQ(both["truncation_note"], "response truncated to 16 KiB");
    EXPECT_EQ(both["result"]["truncated"], true);
    EXPECT_EQ(both["response"]["truncated"], true);
    // "[", the cut string quoted (its line break escaped: one byte more), ',"short"', "]".
    EXPECT_EQ(both["response"]["original_bytes"], 1 + (16384 + 1 + 2) + 8 + 1);

    // A result that fits is not marked; a nested value over the limit is
    // previewed at its own level, its small siblings kept.
    Json fits = {{"type", "tool_end"}, {"result", {{"list", Json::array({1, 2, 3})}, {"s", std::string(16000, 's')}}}};
    Json fits_before = fits;
    sanitize_live_card_event(fits);
    EXPECT_EQ(fits, fits_before);

    // A value that cannot be written as JSON (not UTF-8) is measured as
    // nothing: its long string is cut but no preview replaces it.
    Json bad = {{"type", "tool_end"}, {"result", {{"bad", "\xff\xfe"}, {"long", std::string(17000, 'l')}}}};
    sanitize_live_card_event(bad);
    EXPECT_EQ(bad["truncation_note"], "result truncated to 16 KiB");
    EXPECT_EQ(bad["result"]["bad"], "\xff\xfe");
    EXPECT_EQ(bad["result"]["long"].get_ref<const std::string&>().size(), 16384u);
}

TEST(CardSizePolicy, StructuredSizeIsTheCompactJsonSize) {
    // Values of exactly the limit and one byte more, with escapes, non-ASCII
    // text, numbers of every kind and empty containers: the first is left
    // alone, the second becomes a preview of its whole size.
    auto value_of = [](size_t pad) {
        return Json{{"k\"ey\n", Json::array({"a\"b\\\u0001\t", "caf\xc3\xa9", -12, 7u, 2.5, true, nullptr,
                                              Json::object(), Json::array(), Json{{"x", Json::array({1})}}})},
                    {"pad", std::string(pad, 'p')}};
    };
    size_t base = compact_json_text(value_of(0))->size();
    for (size_t total : {size_t{16384}, size_t{16385}}) {
        Json result = value_of(total - base);
        ASSERT_EQ(compact_json_text(result)->size(), total);
        Json event = {{"type", "tool_end"}, {"result", result}};
        sanitize_live_card_event(event);
        if (total == 16384) {
            EXPECT_EQ(event["result"], result);
            EXPECT_FALSE(event.contains("truncated"));
        } else {
            EXPECT_EQ(event["result"]["original_bytes"], 16385);
        }
    }
    // Children are capped first: a parent is measured with its children's
    // previews in their place (18 KB of text inside, but the outer preview
    // reports what was left after the inner one was made).
    Json nested = {{"type", "tool_end"},
                   {"result", {{"keep", 1}, {"inner", Json::array({std::string(9000, 'a'), std::string(9000, 'b')})}}}};
    sanitize_live_card_event(nested);
    uint64_t outer = nested["result"]["original_bytes"];
    EXPECT_GT(outer, 16384u);
    EXPECT_LT(outer, 16384u + 400);
    EXPECT_TRUE(nested["result"]["preview"].get_ref<const std::string&>().starts_with(
        R"({"inner":{"original_bytes":18007,"preview":"[\"aaa)"));
    // A key that is not UTF-8 makes its object unmeasurable: left whole.
    Json bad_key = {{"type", "tool_end"}, {"result", {{"\xff", std::string(10000, 'a')}, {"b", std::string(10000, 'b')}}}};
    Json bad_before = bad_key;
    sanitize_live_card_event(bad_key);
    EXPECT_EQ(bad_key, bad_before);
}

Json view_lines(size_t count, size_t bytes) {
    Json lines = Json::array();
    for (size_t i = 0; i < count; ++i)
        lines.push_back({{"n", i}, {"content", std::string(bytes, static_cast<char>('a' + i % 26))}});
    return lines;
}

TEST(CardSizePolicy, ViewLinesShareTheTextLimit) {
    // 16 lines of 1000 bytes take 16 x 1001; the 17th gets the 368 left.
    Json view = {{"type", "view"}, {"lines", view_lines(20, 1000)}};
    sanitize_live_card_event(view);
    const Json& lines = view["lines"];
    ASSERT_EQ(lines.size(), 17u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(lines[i]["content"].get_ref<const std::string&>().size(), 1000u);
    const std::string& cut = lines[16]["content"].get_ref<const std::string&>();
    EXPECT_EQ(cut.size(), 368u);
    EXPECT_TRUE(cut.ends_with("\n... (line truncated, showing at most 368 of 1000 bytes)"));
    EXPECT_EQ(lines[16]["n"], 16);
    EXPECT_EQ(view["truncation_note"], "view output truncated to 16 KiB");

    // Elements that are not lines stay before the cut and cost nothing;
    // everything after the cut goes.
    Json mixed = view_lines(20, 1000);
    auto& arr = mixed.get_ref<Json::array_t&>();
    arr.insert(arr.begin() + 3, Json(42));
    arr.insert(arr.begin() + 5, Json{{"content", 7}});
    arr.insert(arr.begin() + 19, Json("after the cut"));
    Json entry = {{"role", "view"}, {"lines", mixed}};
    sanitize_transcript_card_entry(entry);
    const Json& kept = entry["lines"];
    ASSERT_EQ(kept.size(), 19u);
    EXPECT_EQ(kept[3], 42);
    EXPECT_EQ(kept[5], (Json{{"content", 7}}));
    EXPECT_EQ(kept[18]["content"].get_ref<const std::string&>().size(), 368u);

    // Lines that fit, and a view without lines, are untouched.
    for (Json untouched : {Json{{"type", "view"}, {"lines", view_lines(16, 1000)}},
                           Json{{"type", "view"}, {"lines", "not an array"}, {"content", "short"}}}) {
        Json before = untouched;
        sanitize_live_card_event(untouched);
        EXPECT_EQ(untouched, before);
    }

    // The view's own content is a text member; the line cut's note comes later.
    Json both = {{"type", "view"}, {"content", std::string(20000, 'c')}, {"lines", view_lines(20, 1000)}};
    sanitize_live_card_event(both);
    EXPECT_EQ(both["content"].get_ref<const std::string&>().size(), 16384u);
    EXPECT_EQ(both["truncation_note"], "view output truncated to 16 KiB");
}

// `text` cut to `limit` bytes with its note, for texts of one-byte characters.
std::string cut_with_note(const std::string& text, size_t limit, const std::string& label) {
    std::string note = "\n... (" + label + " truncated, showing at most " + std::to_string(limit) + " of " +
                       std::to_string(text.size()) + " bytes)";
    return text.substr(0, limit - note.size()) + note;
}

TEST(CardSizePolicy, SearchRows) {
    const std::string note = "search output truncated to 16 KiB total / 1 KiB per row";
    const std::string text2000(2000, 't');
    const std::string prefix = "src/a/b.rs:12:";  // 14 bytes
    const std::string long_path(1100, 'p');
    struct Case {
        const char* what;
        std::string content;
        std::optional<std::string> expected;  // nothing: untouched and unmarked
    };
    std::string short_rows;
    for (int i = 0; i < 40; ++i) short_rows += std::string(500, static_cast<char>('a' + i % 26)) + "\n";
    std::string fitting;
    for (int i = 0; i < 10; ++i) fitting += "f.rs:" + std::to_string(i) + ":" + std::string(1000, 'f') + "\r\n";
    std::string first_32;
    for (int i = 0; i < 32; ++i) first_32 += (i ? "\n" : "") + std::string(500, static_cast<char>('a' + i % 26));

    std::vector<Case> cases = {
        {"location prefix kept, text cut", prefix + text2000 + "\nnext",
         prefix + cut_with_note(text2000, 1010, "row") + "\nnext"},
        {"shortest prefix with a column", "a:1:2:" + std::string(1100, 'x'),
         "a:1:2:" + cut_with_note(std::string(1100, 'x'), 1018, "row")},
        {"shortest prefix: the first line number", "a:1:b:2:" + std::string(1100, 'x'),
         "a:1:" + cut_with_note("b:2:" + std::string(1100, 'x'), 1020, "row")},
        {"no prefix: the whole row", std::string(1500, 'n') + "\n", cut_with_note(std::string(1500, 'n'), 1024, "row")},
        {"prefix too long: the whole row", long_path + ":1:x", cut_with_note(long_path + ":1:x", 1024, "row")},
        {"short rows over the total", short_rows, first_32},
        {"leading empty row kept", "\n" + std::string(1500, 'n'), "\n" + cut_with_note(std::string(1500, 'n'), 1024, "row")},
        {"fits: untouched with its line breaks", fitting, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        for (const char* kind : {"search", "web_search"}) {
            Json event = {{"type", kind}, {"content", c.content}};
            sanitize_live_card_event(event);
            if (!c.expected) {
                EXPECT_EQ(event, (Json{{"type", kind}, {"content", c.content}})) << c.what;
                continue;
            }
            const std::string& content = event["content"].get_ref<const std::string&>();
            EXPECT_TRUE(content == *c.expected) << c.what << ": got " << content.size() << " bytes, "
                                                << content.substr(0, 40) << "...";
            EXPECT_EQ(event["truncation_note"], note) << c.what;
            EXPECT_EQ(event["truncated"], true) << c.what;
        }
    }
}

}  // namespace
}  // namespace zel::server
