#include "server/projection/card_size_policy.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "server/conversations/json_text.hpp"

namespace zel::server {
namespace {

using Json = nlohmann::json;

// The KiB figures the notes print for the two limits.
constexpr size_t kTextLimitKib = kCardTextLimit / 1024;
constexpr size_t kRowLimitKib = kCardSearchRowLimit / 1024;

// A search hit's location: the shortest "path:line:" or "path:line:col:"
// prefix, then the rest of the row. Rows are matched byte-wise (Latin-1):
// the prefix ends at an ASCII colon, so the split is the same as on UTF-8
// text, and a row that is not valid UTF-8 still finds its prefix.
const RE2& search_line_re() {
    static const RE2* const re = [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        auto* compiled = new RE2(R"(^(.+?:\d+(?::\d+)?:)(.*)$)", options);
        if (!compiled->ok()) {
            std::fprintf(stderr, "valid search line regex: %s\n", compiled->error().c_str());
            std::abort();
        }
        return compiled;
    }();
    return *re;
}

std::string member_note(std::string_view member) {
    return std::string(member) + " truncated to " + std::to_string(kTextLimitKib) + " KiB";
}

std::string view_note() { return "view output truncated to " + std::to_string(kTextLimitKib) + " KiB"; }

std::string search_note() {
    return "search output truncated to " + std::to_string(kTextLimitKib) + " KiB total / " +
           std::to_string(kRowLimitKib) + " KiB per row";
}

// The kind of a card: the member's string trimmed and lowered, or empty.
std::string card_kind(const Json& value, std::string_view member) {
    auto it = value.find(member);
    if (it == value.end() || !it->is_string()) return {};
    return text::ascii_lower(text::trim_white_space(it->get_ref<const std::string&>()));
}

bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
    for (auto k : kinds)
        if (kind == k) return true;
    return false;
}

// Keeps the leading lines whose content fits the text limit together (each
// counted with a line break); the first line that does not fit is cut to what
// is left and the lines after it are dropped.
void sanitize_view_lines(Json& object) {
    auto lines = object.find("lines");
    if (lines == object.end() || !lines->is_array()) return;
    size_t used = 0;
    std::optional<size_t> drop_from;
    for (size_t i = 0; i < lines->size(); ++i) {
        Json& line = (*lines)[i];
        if (!line.is_object()) continue;
        auto content = line.find("content");
        if (content == line.end() || !content->is_string()) continue;
        if (used >= kCardTextLimit) {
            drop_from = i;
            break;
        }
        auto& text = content->get_ref<std::string&>();
        auto cut = truncate_text_with_note(text, kCardTextLimit - used, "line");
        if (cut.truncated) {
            text = std::move(cut.text);
            drop_from = i + 1;
            break;
        }
        used += text.size() + 1;
    }
    if (!drop_from) return;
    auto& array = lines->get_ref<Json::array_t&>();
    array.erase(array.begin() + static_cast<std::ptrdiff_t>(*drop_from), array.end());
    mark_truncated(object, view_note());
}

// One search row over the row limit: the location prefix kept whole when it
// has one that fits, the rest cut.
std::string cut_search_row(std::string_view row) {
    re2::StringPiece prefix, rest;
    if (RE2::FullMatch(re2::StringPiece(row.data(), row.size()), search_line_re(), &prefix, &rest) &&
        prefix.size() < kCardSearchRowLimit) {
        std::string out(prefix.data(), prefix.size());
        out += truncate_text_with_note(std::string_view(rest.data(), rest.size()),
                                       kCardSearchRowLimit - prefix.size(), "row")
                   .text;
        return out;
    }
    return truncate_text_with_note(row, kCardSearchRowLimit, "row").text;
}

// Bounds each row of a search result, then the rows together. A result that
// needed neither keeps its text byte for byte.
void sanitize_search_rows(Json& object) {
    auto content = object.find("content");
    if (content == object.end() || !content->is_string()) return;
    auto& text = content->get_ref<std::string&>();
    if (text.empty()) return;
    std::string_view all = text;
    std::string out;
    size_t rows = 0;
    bool cut_any = false;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view row = all.substr(pos, end - pos);
        pos = end + 1;
        std::string cut;
        if (row.size() > kCardSearchRowLimit) {
            cut = cut_search_row(row);
            row = cut;
            cut_any = true;
        }
        // Joined by line breaks: every row after the first brings one. (A
        // leading empty row is a row too, so the count decides, not whether
        // the output is still empty.)
        size_t grown = rows == 0 ? row.size() : out.size() + 1 + row.size();
        if (grown > kCardTextLimit) {
            text = std::move(out);
            mark_truncated(object, search_note());
            return;
        }
        if (rows++) out += '\n';
        out += row;
    }
    if (!cut_any) return;
    text = std::move(out);
    mark_truncated(object, search_note());
}

// Text members first, then the structured ones, as the kind calls for.
constexpr std::string_view kCommandTexts[] = {"output", "stdout", "stderr", "delta"};
constexpr std::string_view kToolTexts[] = {"output", "delta"};
constexpr std::string_view kToolStructured[] = {"result", "response"};

// Recursion bound of the structured walk: the JSON writer gives up beyond
// this depth anyway, so deeper levels could not be measured or capped.
constexpr int kMaxStructuredDepth = JsonWriter::max_depth;

// The compact JSON size of a value as the JSON writer would write it, and
// whether it could be written at all (UTF-8, nesting).
struct WrittenSize {
    bool ok = true;
    uint64_t bytes = 0;
    int height = 0;  // levels below the value; the writer fails past max_depth
};

// A leaf (or key) written on its own; its text is not kept.
WrittenSize leaf_size(const Json& value, std::string& scratch) {
    scratch.clear();
    JsonWriter writer(scratch, -1);
    writer.value(value, 0);
    return {writer.ok(), scratch.size(), 0};
}

WrittenSize key_size(const std::string& key, std::string& scratch) {
    scratch.clear();
    JsonWriter writer(scratch, -1);
    writer.string(key);
    return {writer.ok(), scratch.size(), 0};
}

// `text` (the start of a text of `full_length` bytes, longer than `limit`)
// cut to `limit` bytes with the note that reports the full length.
std::string cut_with_note(std::string_view text, uint64_t full_length, size_t limit, std::string_view label) {
    std::string note = "\n... (" + std::string(label) + " truncated, showing at most " + std::to_string(limit) +
                       " of " + std::to_string(full_length) + " bytes)";
    size_t keep = limit > note.size() ? limit - note.size() : 0;
    std::string out(truncate_at_char_boundary(text, keep));
    out += note;
    // Only a note longer than the limit itself can overshoot.
    if (out.size() > limit) out.resize(truncate_at_char_boundary(out, limit).size());
    return out;
}

// The compact JSON of a container, written child by child only until it
// passes `want` bytes (or whole): enough for a preview without writing out
// megabytes that are cut away.
std::string json_head(const Json& value, size_t want) {
    std::string out(1, value.is_array() ? '[' : '{');
    JsonWriter writer(out, -1);
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (out.size() > want) return out;
        if (!first) out += ',';
        first = false;
        if (value.is_object()) {
            writer.string(it.key());
            out += ':';
        }
        writer.value(it.value(), 0);
    }
    out += value.is_array() ? ']' : '}';
    return out;
}

// Replaces a container whose compact JSON passes the text limit by its preview.
bool replace_with_preview(Json& value, const WrittenSize& size) {
    if (!size.ok || size.bytes <= kCardTextLimit) return false;
    std::string head = json_head(value, kCardTextLimit);
    Json preview = Json::object();
    preview["truncated"] = true;
    preview["original_bytes"] = size.bytes;
    preview["preview"] = cut_with_note(head, size.bytes, kCardTextLimit, "output");
    value = std::move(preview);
    return true;
}

// Walks a structured value bottom-up and reports its compact JSON size
// afterwards; when `bound` is set it also cuts long strings and replaces the
// containers that still pass the limit once their children are bounded. A
// container's size is summed from its children's, so every byte is written
// once to be measured, not once for every level above it.
bool walk_structured(Json& value, int depth, bool bound, std::string& scratch, WrittenSize& size) {
    if (value.is_string()) {
        bool changed = false;
        auto& text = value.get_ref<std::string&>();
        if (bound && text.size() > kCardTextLimit) {
            text = truncate_text_with_note(text, kCardTextLimit, "output").text;
            changed = true;
        }
        size = leaf_size(value, scratch);
        return changed;
    }
    if (!value.is_array() && !value.is_object()) {
        size = leaf_size(value, scratch);
        return false;
    }
    if (depth >= kMaxStructuredDepth) {
        size = {false, 0, 0};
        return false;
    }
    bool changed = false;
    WrittenSize total{true, 2, 0};  // the brackets
    size_t count = 0;
    auto add = [&](const WrittenSize& child, const WrittenSize& key) {
        total.ok = total.ok && child.ok && key.ok;
        // The key and its colon, and a comma before all but the first.
        total.bytes += child.bytes + (key.bytes ? key.bytes + 1 : 0) + (count++ ? 1 : 0);
        total.height = std::max(total.height, child.height + 1);
    };
    if (value.is_array()) {
        for (auto& element : value.get_ref<Json::array_t&>()) {
            WrittenSize child;
            changed |= walk_structured(element, depth + 1, bound, scratch, child);
            add(child, WrittenSize{});
        }
    } else {
        for (auto& [key, member] : value.get_ref<Json::object_t&>()) {
            WrittenSize child;
            changed |= walk_structured(member, depth + 1, bound, scratch, child);
            add(child, key_size(key, scratch));
        }
    }
    total.ok = total.ok && total.height <= JsonWriter::max_depth;
    size = total;
    if (!bound || !replace_with_preview(value, total)) return changed;
    size = leaf_size(value, scratch);
    return true;
}

}  // namespace

std::string_view truncate_at_char_boundary(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

TruncatedText truncate_text_with_note(std::string_view text, size_t limit, std::string_view label) {
    if (text.size() <= limit) return TruncatedText::unchanged(text);
    return {cut_with_note(text, text.size(), limit, label), true};
}

void mark_truncated(Json& object, std::string note) {
    object["truncated"] = true;
    object["truncation_note"] = std::move(note);
}

bool sanitize_text_field(Json& object, std::string_view member) {
    auto it = object.find(member);
    if (it == object.end() || !it->is_string()) return false;
    auto& text = it->get_ref<std::string&>();
    if (text.size() <= kCardTextLimit) return false;
    text = truncate_text_with_note(text, kCardTextLimit, member).text;
    mark_truncated(object, member_note(member));
    return true;
}

bool cap_structured_output(Json& value) {
    if (!value.is_array() && !value.is_object()) return false;
    std::string scratch;
    WrittenSize size;
    walk_structured(value, 0, false, scratch, size);
    return replace_with_preview(value, size);
}

bool sanitize_output_value(Json& value) {
    std::string scratch;
    WrittenSize size;
    return walk_structured(value, 0, true, scratch, size);
}

void sanitize_card_object(Json& object, std::string_view kind) {
    if (!object.is_object()) return;
    if (is_one_of(kind, {"command", "shell_end", "shell_delta", "command_result"})) {
        for (auto member : kCommandTexts) sanitize_text_field(object, member);
    } else if (is_one_of(kind, {"tool", "mcp_tool", "tool_end", "tool_delta", "tool_interaction"})) {
        for (auto member : kToolTexts) sanitize_text_field(object, member);
        for (auto member : kToolStructured) {
            auto it = object.find(member);
            if (it != object.end() && sanitize_output_value(*it)) mark_truncated(object, member_note(member));
        }
    } else if (kind == "view") {
        sanitize_text_field(object, "content");
        sanitize_view_lines(object);
    } else if (kind == "search" || kind == "web_search") {
        sanitize_search_rows(object);
    }
}

void sanitize_live_card_event(Json& event) {
    if (!event.is_object()) return;
    sanitize_card_object(event, card_kind(event, "type"));
}

void sanitize_transcript_card_entry(Json& entry) {
    if (!entry.is_object()) return;
    sanitize_card_object(entry, card_kind(entry, "role"));
}

}  // namespace zel::server
