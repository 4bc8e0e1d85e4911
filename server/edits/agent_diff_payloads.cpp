#include "server/edits/agent_diff_payloads.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace zel::server::edits {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kDefaultSection = "Agent edit hunk";

// The file the payloads name: the absolute path when known.
const std::optional<std::string>& shown_path(const TrackedAgentDiff& diff) { return diff.abs ? diff.abs : diff.path; }

void put_optional(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

// One run of consecutive removed and added lines.
struct InlineHunkBlock {
    std::vector<std::string_view> original_lines;
    std::vector<std::string_view> modified_lines;
    uint64_t original_start_line = 0;
    uint64_t modified_start_line = 0;
};

// A side's range: its lines, or the single line it starts at when it has
// none (an insertion still points somewhere in the original).
Json side_range(uint64_t start, size_t count) {
    return inline_range(start, count == 0 ? start : start + count - 1);
}

Json lines_array(const std::vector<std::string_view>& lines) {
    Json out = Json::array();
    for (auto line : lines) out.push_back(std::string(line));
    return out;
}

Json hunk_object(std::string_view diff_id, uint64_t ordinal, const InlineHunkBlock& block,
                 std::string_view section) {
    const char* kind = block.original_lines.empty() ? "added" : block.modified_lines.empty() ? "deleted" : "modified";
    std::string_view summary = text::trim_white_space(section).empty() ? kDefaultSection : section;
    return Json{
        {"hunkId", std::string(diff_id) + ":hunk-" + std::to_string(ordinal)},
        {"kind", kind},
        {"state", "pending"},
        {"originalRange", side_range(block.original_start_line, block.original_lines.size())},
        {"modifiedRange", side_range(block.modified_start_line, block.modified_lines.size())},
        {"originalLines", lines_array(block.original_lines)},
        {"modifiedLines", lines_array(block.modified_lines)},
        {"summary", std::string(summary)},
    };
}

// The text between a hunk header's second "@@" and a third one (or the end),
// trimmed: git puts the enclosing function or section there.
std::string section_text(std::string_view header) {
    size_t first = header.find("@@");
    size_t second = first == std::string_view::npos ? first : header.find("@@", first + 2);
    if (second == std::string_view::npos) return std::string(kDefaultSection);
    std::string_view rest = header.substr(second + 2);
    rest = rest.substr(0, rest.find("@@"));
    rest = text::trim_white_space(rest);
    return rest.empty() ? std::string(kDefaultSection) : std::string(rest);
}

// Lines that frame a change without being one: they neither start nor end a
// block, so "\ No newline at end of file" between changed lines keeps them
// one hunk. A removed line whose text begins "-- " reads as a header here.
bool is_skipped_header(std::string_view line) {
    return line.starts_with("diff --git ") || line.starts_with("--- ") || line.starts_with("+++ ") ||
           line.starts_with("index ") || line.starts_with("\\ No newline at end of file");
}

}  // namespace

std::optional<std::string> file_uri(const TrackedAgentDiff& diff) {
    const auto& path = shown_path(diff);
    if (!path) return std::nullopt;
    std::string uri = "file://";
    for (char c : *path) {
        if (c == ' ') uri += "%20";
        else uri.push_back(c);
    }
    return uri;
}

Json sidebar_payload(const TrackedAgentDiff& diff) {
    Json out = Json::object();
    put_optional(out, "path", shown_path(diff));
    put_optional(out, "abs", diff.abs);
    put_optional(out, "rel", diff.rel);
    out["line"] = diff.line;
    out["column"] = diff.column;
    out["source"] = diff.source;
    out["conversation_id"] = diff.conversation_id;
    out["diff_id"] = diff.id;
    return out;
}

Json inline_range(uint64_t start_line, uint64_t end_line) {
    return Json{
        {"startLineNumber", start_line},
        {"startColumn", 1},
        {"endLineNumber", std::max(start_line, end_line)},
        {"endColumn", 1},
    };
}

std::optional<std::pair<uint64_t, uint64_t>> parse_range_part(std::string_view text) {
    size_t comma = text.find(',');
    auto start = parse_line_number(text.substr(0, comma));
    if (!start) return std::nullopt;
    uint64_t count = 1;
    if (comma != std::string_view::npos) {
        std::string_view second = text.substr(comma + 1);
        second = second.substr(0, second.find(','));
        if (auto n = parse_line_number(second)) count = *n;
    }
    return std::pair{*start == 0 ? uint64_t{1} : *start, count};
}

namespace {

// The reading state of one diff text: both sides' line counters, the open
// block, the section text in force and where the hunks go.
struct HunkReader {
    std::string_view diff_id;
    Json& hunks;
    uint64_t& ordinal;
    uint64_t original_line = 1;
    uint64_t modified_line = 1;
    std::optional<InlineHunkBlock> open;
    std::string section{kDefaultSection};

    HunkReader(std::string_view id, Json& out, uint64_t& counter) : diff_id(id), hunks(out), ordinal(counter) {}

    // Closes the open block; one with lines becomes the next hunk.
    void emit() {
        if (!open) return;
        if (!open->original_lines.empty() || !open->modified_lines.empty())
            hunks.push_back(hunk_object(diff_id, ++ordinal, *open, section));
        open.reset();
    }

    InlineHunkBlock& block() {
        if (!open) open = InlineHunkBlock{{}, {}, original_line, modified_line};
        return *open;
    }

    void header(std::string_view line) {
        emit();
        // Only the starts are used; the counts do not move the counters.
        uint64_t original_start = 0, modified_start = 0;
        bool has_original = false, has_modified = false;
        for (auto word : white_space_words(line)) {
            if (word.starts_with('-') || word.starts_with('+')) {
                auto part = parse_range_part(word.substr(1));
                bool& has = word.front() == '-' ? has_original : has_modified;
                uint64_t& start = word.front() == '-' ? original_start : modified_start;
                has = part.has_value();
                if (part) start = part->first;
            }
            if (has_original && has_modified) break;
        }
        // A header whose sides do not both read leaves the numbering where
        // it was.
        if (!has_original || !has_modified) return;
        original_line = original_start;
        modified_line = modified_start;
        section = section_text(line);
    }

    void read(std::string_view line) {
        if (line.starts_with("@@")) {
            header(line);
        } else if (is_skipped_header(line)) {
            return;
        } else if (line.empty()) {
            emit();
        } else if (line.front() == '+') {
            block().modified_lines.push_back(line.substr(1));
            ++modified_line;
        } else if (line.front() == '-') {
            block().original_lines.push_back(line.substr(1));
            ++original_line;
        } else {
            emit();
            if (line.front() == ' ') {
                ++original_line;
                ++modified_line;
            }
        }
    }
};

}  // namespace

void inline_hunks_from_diff(std::string_view diff_id, std::string_view diff_text, Json& hunks, uint64_t& ordinal) {
    HunkReader reader(diff_id, hunks, ordinal);
    for (auto line : diff_lines(diff_text)) reader.read(line);
    reader.emit();
}

std::string diff_description(const TrackedAgentDiff& diff) {
    return std::to_string(diff.additions) + " addition" + (diff.additions == 1 ? "" : "s") + ", " +
           std::to_string(diff.deletions) + " deletion" + (diff.deletions == 1 ? "" : "s");
}

std::optional<Json> inline_publish_payload(const TrackedAgentDiff& diff) {
    auto uri = file_uri(diff);
    if (!uri) return std::nullopt;
    std::string description = diff_description(diff);

    Json edit = {
        {"editId", diff.id},
        {"revision", 1},
        {"state", "pending"},
        {"uri", *uri},
        {"label", "Agent edit"},
        {"description", description},
        {"source", diff.source},
        {"line", diff.line},
        {"modifiedRange", inline_range(diff.line, diff.line)},
    };
    put_optional(edit, "path", shown_path(diff));
    put_optional(edit, "rel", diff.rel);

    Json hunks = Json::array();
    uint64_t ordinal = 0;
    inline_hunks_from_diff(diff.id, diff.diff_text, hunks, ordinal);
    if (hunks.empty()) {
        // The editor still needs something to accept or reject: the whole
        // edit as one hunk at the diff's line.
        hunks.push_back(Json{
            {"hunkId", diff.id + ":hunk-1"},
            {"kind", "modified"},
            {"state", "pending"},
            {"originalLines", Json::array()},
            {"modifiedLines", Json::array()},
            {"modifiedRange", inline_range(diff.line, diff.line)},
            {"summary", description},
        });
    }
    edit["hunks"] = std::move(hunks);

    Json payload = {
        {"conversationId", diff.conversation_id},
        {"source", diff.source},
        {"uri", *uri},
        {"edits", Json::array({std::move(edit)})},
    };
    put_optional(payload, "projectPath", diff.repo_root);
    return payload;
}

std::optional<Json> inline_clear_payload(const TrackedAgentDiff& diff) {
    auto uri = file_uri(diff);
    if (!uri) return std::nullopt;
    Json payload = {
        {"uri", *uri},
        {"editId", diff.id},
        {"diffId", diff.id},
        {"conversationId", diff.conversation_id},
        {"source", diff.source},
    };
    put_optional(payload, "projectPath", diff.repo_root);
    return payload;
}

std::optional<Json> inline_document_state_params(const TrackedAgentDiff& diff) {
    auto uri = file_uri(diff);
    if (!uri) return std::nullopt;
    Json payload = {{"uri", *uri}, {"conversationId", diff.conversation_id}};
    put_optional(payload, "projectPath", diff.repo_root);
    return payload;
}

}  // namespace zel::server::edits
