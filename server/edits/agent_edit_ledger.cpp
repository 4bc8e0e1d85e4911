/*
 * Records agent diffs from live conversation events into an in-memory ledger kept per
 * conversation, and supplies the diff-text readers (line and word splitting, line numbers) that
 * the payload code also uses. record_live_diff loads the conversation's metadata, goes on only
 * when its settings have trackEdits true, then derives the file's path, absolute and
 * repository-relative forms, first new-side line, change counts, id, source and timestamp. It then
 * appends the diff under the ledger's mutex unless its id is already recorded. Each conversation
 * keeps its diffs in a list in recording order plus a map from id to list iterator, which list,
 * get and remove consult under the same mutex.
 */
#include "server/edits/agent_edit_ledger.hpp"

#include <git2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <list>
#include <mutex>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "server/edits/git_repo.hpp"
#include "server/edits/siphash.hpp"
#include "server/edits/text_hash.hpp"

namespace zel::server::edits {

namespace {

using Json = nlohmann::json;

// The source a diff gets when its event names none.
constexpr std::string_view kDefaultSource = "appserver_diff";
// Every id made by generated_diff_id starts with this, followed by lowercase hex.
constexpr std::string_view kGeneratedIdPrefix = "agent_diff_";

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// --- paths ------------------------------------------------------------------

// The components of a "/"-separated path that name something: empty names
// (doubled or trailing separators) and "." are not components.
std::vector<std::pair<size_t, size_t>> path_components(std::string_view p) {
    // Example: "/r//src/./a.rs" gives the spans of "r", "src" and "a.rs"; the leading "/" yields
    // an empty name at 0 that is dropped.
    std::vector<std::pair<size_t, size_t>> out;  // [begin, end) of each
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view name = p.substr(i, j - i);
        if (!name.empty() && name != ".") out.emplace_back(i, j);
        // Steps past the separator; when none was found this passes the end and ends the loop.
        i = j + 1;
    }
    return out;
}

// `path` with `root` taken off its front as whole components ("/r/" and
// "/r/src/a.rs" give "src/a.rs"); nothing when root is not such a prefix.
// Both are absolute.
std::optional<std::string> strip_root(std::string_view path, std::string_view root) {
    auto pc = path_components(path);
    auto rc = path_components(root);
    // A root with more components than the path cannot be its prefix.
    if (rc.size() > pc.size()) return std::nullopt;
    for (size_t i = 0; i < rc.size(); ++i) {
        auto [pb, pe] = pc[i];
        auto [rb, re] = rc[i];
        // Whole names are compared, so root "/r" does not match "/rs/a".
        if (path.substr(pb, pe - pb) != root.substr(rb, re - rb)) return std::nullopt;
    }
    // The path is the root itself: an empty relative path, not nothing.
    if (rc.size() == pc.size()) return std::string();
    // The rest as written, from its first component to its last.
    size_t begin = pc[rc.size()].first;
    // Separators inside the rest stay as written: root "/r" and "/r/./src//a.rs" give "src//a.rs".
    size_t end = pc.back().second;
    return std::string(path.substr(begin, end - begin));
}

// `rel` joined to the root as a path: an absolute `rel` stands alone, and no
// second separator goes after a root that ends in one.
std::string join_path(std::string_view root, std::string_view rel) {
    if (rel.starts_with('/')) return std::string(rel);
    std::string out(root);
    // An empty rel leaves the root unchanged, trailing separator or not.
    if (rel.empty()) return out;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
}

// --- reading the diff text --------------------------------------------------

// The file the diff text names: its first usable "+++ b/" line, else the new
// side of its first "diff --git" line. A deleted file ("+++ /dev/null") is
// found only by the latter.
std::optional<std::string> path_from_diff(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        if (!starts_with(line, "+++ b/")) continue;
        std::string_view rest = text::trim_white_space(line.substr(6));
        // Only a non-empty name counts; otherwise the loop tries later "+++ b/" lines.
        if (!rest.empty() && rest != "/dev/null") return std::string(rest);
    }
    for (auto line : lines) {
        if (!starts_with(line, "diff --git ")) continue;
        auto words = white_space_words(line.substr(11));
        // "diff --git a/x b/x" gives words "a/x" and "b/x", hence "x"; a bare "b/" is passed over.
        if (words.size() >= 2 && starts_with(words[1], "b/") && words[1].size() > 2)
            return std::string(words[1].substr(2));
    }
    return std::nullopt;
}

// The new-side start of the first hunk header that has a readable one; 1
// when none has, and 1 in place of 0 (a deleted range numbers from 0).
uint64_t line_from_hunks(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        if (!starts_with(line, "@@")) continue;
        for (auto word : white_space_words(line)) {
            if (!starts_with(word, "+")) continue;
            std::string_view start = word.substr(1);
            // "+12,4" reads as 12; the first "+" word that parses ends the search.
            start = start.substr(0, start.find(','));
            if (auto n = parse_line_number(start)) return *n == 0 ? 1 : *n;
        }
    }
    return 1;
}

// Headers ("+++", "---") are not changes, so a removed line whose own text
// begins with "--" is not counted either.
std::pair<uint64_t, uint64_t> count_changes(const std::vector<std::string_view>& lines) {
    uint64_t additions = 0, deletions = 0;
    for (auto line : lines) {
        // The empty check also guards front() below; context lines start with a space and are
        // counted as neither.
        if (line.empty() || starts_with(line, "+++") || starts_with(line, "---")) continue;
        if (line.front() == '+') ++additions;
        else if (line.front() == '-') ++deletions;
    }
    return {additions, deletions};
}

// --- the map ----------------------------------------------------------------

// One conversation's diffs in recording order, and where each id sits.
struct ConversationDiffs {
    // A list, so iterators held in by_id stay valid when other diffs are erased.
    std::list<TrackedAgentDiff> diffs;
    TextMap<std::list<TrackedAgentDiff>::iterator> by_id;
};

}  // namespace

struct AgentEditLedger::Inner {
    std::mutex lock;
    // Keyed by conversation id; an entry exists only while it holds at least one diff, since
    // remove drops it when emptied.
    TextMap<ConversationDiffs> conversations;
};

AgentEditLedger::AgentEditLedger() : inner_(std::make_shared<Inner>()) {}

// --- reading diff text --------------------------------------------------------

std::vector<std::string_view> diff_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t i = 0;
    while (i < text.size()) {
        // "a\n\nb" gives "a", "", "b"; a final "\n" adds no empty last line, and empty text gives
        // no lines.
        size_t j = text.find('\n', i);
        if (j == std::string_view::npos) {
            lines.push_back(text.substr(i));
            break;
        }
        // One "\r" before the "\n" is dropped, so CRLF text reads like LF text.
        size_t end = (j > i && text[j - 1] == '\r') ? j - 1 : j;
        lines.push_back(text.substr(i, end - i));
        i = j + 1;
    }
    return lines;
}

std::vector<std::string_view> white_space_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0, word_start = std::string_view::npos;
    while (i < line.size()) {
        char32_t cp = 0;
        // decode_utf8 gives the byte length of the code point at i, or 0 when the bytes there are
        // ill-formed.
        size_t n = text::decode_utf8(line, i, cp);
        // Any code point text::is_white_space accepts splits words, not only ASCII spaces and
        // tabs.
        bool space = n != 0 && text::is_white_space(cp);
        if (n == 0) n = 1;  // an ill-formed byte is part of a word
        if (space) {
            if (word_start != std::string_view::npos) words.push_back(line.substr(word_start, i - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = i;
        }
        i += n;
    }
    if (word_start != std::string_view::npos) words.push_back(line.substr(word_start));
    return words;
}

std::optional<uint64_t> parse_line_number(std::string_view text) {
    // One leading "+" is allowed, so "+7" reads as 7; a "-" or any other non-digit fails.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Rejects before overflowing: value 1844674407370955161 with digit 6 would exceed
        // UINT64_MAX, and (UINT64_MAX - 6) / 10 is 1844674407370955160, so it returns nothing.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// --- helpers ----------------------------------------------------------------

std::optional<std::string> string_from_object(const Json& object, std::initializer_list<std::string_view> keys) {
    // Keys are tried in the given order and the first with usable text wins, so earlier keys take
    // priority.
    for (auto key : keys) {
        if (auto text = json::usable_text(object, key)) return text;
    }
    return std::nullopt;
}

std::optional<std::string> repo_root_from_path(const std::filesystem::path& path) {
    auto repo = git::discover(path);
    // A bare repository has no working tree and therefore no root to relate paths to.
    if (!repo || git_repository_is_bare(repo->get())) return std::nullopt;
    return git::root_of(repo->get()).string();
}

std::string generated_diff_id(std::string_view conversation_id, const std::optional<std::string>& path,
                              std::string_view diff_text, uint64_t unix_ms) {
    // Writes v as eight bytes, least significant first.
    auto put_le = [](std::string& out, uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::string bytes;
    bytes.reserve(conversation_id.size() + (path ? path->size() : 0) + diff_text.size() + 35);
    bytes.append(conversation_id);
    bytes.push_back('\xff');
    // The presence flag keeps an absent path and an empty path from hashing alike; the 0xff bytes
    // mark where each text field ends.
    put_le(bytes, path ? 1 : 0);
    if (path) {
        bytes.append(*path);
        bytes.push_back('\xff');
    }
    bytes.append(diff_text);
    bytes.push_back('\xff');
    // The time is hashed, so the same conversation, path and text recorded in different
    // milliseconds get different ids.
    put_le(bytes, unix_ms);  // the low half of a 128-bit count
    put_le(bytes, 0);
    char hex[17];
    // "%llx" has no zero padding, so the hex is 1 to 16 digits; 17 bytes leave room for the
    // terminator.
    int n = std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(siphash13(bytes)));
    return std::string(kGeneratedIdPrefix) + std::string(hex, static_cast<size_t>(n));
}

uint64_t unix_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before the epoch gives 0 rather than wrapping.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Not a calendar time: "unix_ms:" followed by the millisecond count.
std::string utc_ts() { return "unix_ms:" + std::to_string(unix_ms_now()); }

// --- JSON form ----------------------------------------------------------------

Json agent_diff_json(const TrackedAgentDiff& d) {
    return Json{
        {"id", d.id},
        {"conversation_id", d.conversation_id},
        {"path", json::optional_text(d.path)},
        {"abs", json::optional_text(d.abs)},
        {"rel", json::optional_text(d.rel)},
        {"line", d.line},
        {"column", d.column},
        {"source", d.source},
        {"created_at", d.created_at},
        {"repo_root", json::optional_text(d.repo_root)},
        {"diff_text", d.diff_text},
        {"diff_bytes", d.diff_bytes},
        {"additions", d.additions},
        {"deletions", d.deletions},
    };
}

Json agent_diffs_json(std::vector<TrackedAgentDiff> diffs) {
    Json out = Json::array();
    for (const auto& d : diffs) out.push_back(agent_diff_json(d));
    return out;
}

// --- the ledger ---------------------------------------------------------------

Result<std::optional<TrackedAgentDiff>> AgentEditLedger::record_live_diff(const ConversationStore& store,
                                                                          std::string_view conversation_id,
                                                                          const Json& event) const {
    // An event that is not an object records nothing and is not an error.
    if (!event.is_object()) return std::nullopt;
    auto loaded = store.load_meta_if_exists(conversation_id);
    // A failed metadata load is passed up; a conversation with no metadata records nothing.
    if (!loaded) return fail(std::move(loaded.error()));
    if (!*loaded) return std::nullopt;
    const ConversationMeta& meta = **loaded;

    // Only JSON true tracks: the text "true" and the number 1 do not.
    const Json& settings = meta.settings;
    if (!settings.is_object()) return std::nullopt;
    auto track = settings.find("trackEdits");
    if (track == settings.end() || !track->is_boolean() || !track->get<bool>()) return std::nullopt;

    // "text" is read before "diff"; without either there is nothing to track.
    auto diff_text = string_from_object(event, {"text", "diff"});
    if (!diff_text) return std::nullopt;
    auto lines = diff_lines(*diff_text);

    // A settings "cwd" that finds no repository is not replaced by the
    // conversation's own cwd: the setting is what the user chose.
    auto cwd = json::usable_text(settings, "cwd");
    // The conversation's own cwd is used only when settings have no usable "cwd".
    if (!cwd) cwd = text::normalized_nonempty(meta.cwd);
    std::optional<std::string> root;
    if (cwd) root = repo_root_from_path(*cwd);

    TrackedAgentDiff diff;
    diff.conversation_id = std::string(conversation_id);
    diff.path = string_from_object(event, {"path", "file", "abs", "rel"});
    // A path named by the event wins over one read from the diff headers.
    if (!diff.path) diff.path = path_from_diff(lines);
    if (diff.path) {
        const std::string& path = *diff.path;
        if (path.starts_with('/')) {
            diff.abs = path;
            if (root) {
                // An absolute path outside the root keeps abs but gets no rel.
                if (auto rel = strip_root(path, *root)) diff.rel = text::lossy_utf8(*rel);
            }
        } else {
            std::string_view rel = path;
            while (rel.starts_with("./")) rel.remove_prefix(2);
            diff.rel = std::string(rel);
            // With no repository root a relative path stays without an absolute form.
            if (root) diff.abs = text::lossy_utf8(join_path(*root, rel));
        }
    }
    diff.line = line_from_hunks(lines);
    diff.column = 1;

    auto id = string_from_object(event, {"id", "card_id", "item_id", "request_id"});
    // An event's own id keeps repeats of that event from being recorded twice; a generated one
    // differs per millisecond.
    diff.id = id ? std::move(*id) : generated_diff_id(conversation_id, diff.path, *diff_text, unix_ms_now());

    auto [additions, deletions] = count_changes(lines);
    diff.additions = additions;
    diff.deletions = deletions;
    auto source = string_from_object(event, {"source"});
    diff.source = source ? std::move(*source) : std::string(kDefaultSource);
    auto created_at = string_from_object(event, {"created_at"});
    diff.created_at = created_at ? std::move(*created_at) : utc_ts();
    if (root) diff.repo_root = text::lossy_utf8(*root);
    // Taken before the text is moved out on the next line.
    diff.diff_bytes = diff_text->size();
    diff.diff_text = std::move(*diff_text);

    // The duplicate test and the append under one hold: two recordings of
    // one id record it once, and the first recording stays as it was.
    std::lock_guard guard(inner_->lock);
    auto it = inner_->conversations.find(conversation_id);
    // A new conversation has no ids yet, so only an existing one needs the duplicate test.
    if (it == inner_->conversations.end())
        it = inner_->conversations.emplace(std::string(conversation_id), ConversationDiffs{}).first;
    else if (it->second.by_id.contains(diff.id))
        return std::nullopt;
    ConversationDiffs& entry = it->second;
    auto& stored = entry.diffs.emplace_back(std::move(diff));
    // by_id is keyed by the stored copy's id and points at the element just appended.
    entry.by_id.emplace(stored.id, std::prev(entry.diffs.end()));
    // Returns a copy; the ledger keeps its own.
    return stored;
}

std::vector<TrackedAgentDiff> AgentEditLedger::list(std::string_view conversation_id) const {
    std::vector<TrackedAgentDiff> out;
    std::lock_guard guard(inner_->lock);
    auto it = inner_->conversations.find(conversation_id);
    if (it == inner_->conversations.end()) return out;
    // Copied while held, so callers get a snapshot unaffected by later records or removals.
    out.assign(it->second.diffs.begin(), it->second.diffs.end());
    return out;
}

std::vector<TrackedAgentDiff> AgentEditLedger::list_newest_first(std::string_view conversation_id) const {
    auto out = list(conversation_id);
    // Recording order reversed: the latest recorded diff comes first.
    std::reverse(out.begin(), out.end());
    return out;
}

std::optional<TrackedAgentDiff> AgentEditLedger::get(std::string_view conversation_id,
                                                     std::string_view diff_id) const {
    std::lock_guard guard(inner_->lock);
    auto it = inner_->conversations.find(conversation_id);
    if (it == inner_->conversations.end()) return std::nullopt;
    auto id = it->second.by_id.find(diff_id);
    if (id == it->second.by_id.end()) return std::nullopt;
    return *id->second;
}

std::optional<TrackedAgentDiff> AgentEditLedger::remove(std::string_view conversation_id,
                                                        std::string_view diff_id) const {
    std::lock_guard guard(inner_->lock);
    auto it = inner_->conversations.find(conversation_id);
    if (it == inner_->conversations.end()) return std::nullopt;
    ConversationDiffs& entry = it->second;
    auto id = entry.by_id.find(diff_id);
    if (id == entry.by_id.end()) return std::nullopt;
    // Moved out before the erase, which would otherwise destroy it.
    TrackedAgentDiff removed = std::move(*id->second);
    entry.diffs.erase(id->second);
    entry.by_id.erase(id);
    // Dropping the emptied conversation means a later record creates a fresh entry.
    if (entry.diffs.empty()) inner_->conversations.erase(it);
    return removed;
}

}  // namespace zel::server::edits
