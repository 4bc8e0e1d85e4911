// The agent edit ledger: per conversation, the file edits an agent reported
// as unified diffs while a turn ran, kept in memory for the user to review,
// accept or have reverted. Only conversations whose settings have
// `trackEdits` true are recorded. Nothing is written to disk; a restart
// begins empty.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "server/conversations/conversation_store.hpp"

namespace zel::server::edits {

// One recorded agent diff. Its JSON form (`agent_diff_json`) has exactly these
// fourteen keys; an absent optional text is JSON null, never a missing key.
struct TrackedAgentDiff {
    std::string id;               // the event's id, else "agent_diff_<hex>"
    std::string conversation_id;  // as given to record_live_diff
    std::optional<std::string> path;  // as the event or the diff text names it
    std::optional<std::string> abs;
    std::optional<std::string> rel;   // relative to repo_root
    uint64_t line = 1;                // first line of the edit in the new file, >= 1
    uint64_t column = 1;              // always 1
    std::string source;               // the event's "source", else "appserver_diff"
    std::string created_at;           // the event's "created_at", else "unix_ms:<ms>"
    std::optional<std::string> repo_root;  // work tree of the repository, ending in "/"
    std::string diff_text;            // trimmed of white space at both ends
    uint64_t diff_bytes = 0;
    uint64_t additions = 0;
    uint64_t deletions = 0;

    bool operator==(const TrackedAgentDiff&) const = default;
};

// The JSON form of one diff, and of a list in list order.
nlohmann::json agent_diff_json(const TrackedAgentDiff& diff);
nlohmann::json agent_diffs_json(std::vector<TrackedAgentDiff> diffs);

// A shared handle: copies (one in every clone of the application state) see
// one map from conversation id to that conversation's diffs, oldest first.
// Within a conversation ids are unique; a conversation whose last diff is
// removed leaves the map. Nothing is bounded or expires.
//
// The one mutex is held only for the map operation itself; every read hands
// out copies. A std::mutex is never poisoned (a holder that threw leaves the
// map as it was), so only recording, which reads the conversation's metadata,
// can fail.
class AgentEditLedger {
public:
    AgentEditLedger();

    // Records a live "diff" event of a conversation that tracks edits; the
    // recorded diff, or nothing when the event is not an object, the
    // conversation has no metadata or does not track edits, the event has no
    // diff text, or the conversation already holds a diff with that id.
    // Reads meta.json and discovers the repository before taking the lock;
    // call it on the blocking pool. Fails only with the store's error.
    Result<std::optional<TrackedAgentDiff>> record_live_diff(const ConversationStore& store,
                                                             std::string_view conversation_id,
                                                             const nlohmann::json& event) const;

    // The conversation's diffs in recording order (empty when unknown).
    std::vector<TrackedAgentDiff> list(std::string_view conversation_id) const;
    // The same, newest first.
    std::vector<TrackedAgentDiff> list_newest_first(std::string_view conversation_id) const;
    // The diff with exactly this id.
    std::optional<TrackedAgentDiff> get(std::string_view conversation_id, std::string_view diff_id) const;
    // Takes the diff out, keeping the order of the others.
    std::optional<TrackedAgentDiff> remove(std::string_view conversation_id, std::string_view diff_id) const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

// --- reading diff text (shared with the payloads and the reverse patch) ------

// The lines of a diff text: split at line feeds, a carriage return just
// before a line feed dropped with it, no empty line after a final line feed.
std::vector<std::string_view> diff_lines(std::string_view text);

// The words of a line, split on Unicode white space.
std::vector<std::string_view> white_space_words(std::string_view line);

// A line number as a hunk header writes it: a non-empty run of decimal digits,
// optionally led by one "+", that fits in 64 bits.
std::optional<uint64_t> parse_line_number(std::string_view text);

// --- helpers of record_live_diff, open for tests ----------------------------

// The trimmed text of the first key whose value is a non-blank JSON string.
std::optional<std::string> string_from_object(const nlohmann::json& object,
                                              std::initializer_list<std::string_view> keys);

// The work tree ("/"-terminated, as libgit2 reports it) of the repository that
// holds `path`, searching up through its parents; nothing when there is none,
// it is bare, or anything fails.
std::optional<std::string> repo_root_from_path(const std::filesystem::path& path);

// "agent_diff_" and the lower-case hex of SipHash-1-3 (zero key) over the
// conversation id, the path and the diff text, each closed by 0xFF, the path
// led by its presence as a little-endian u64, and the time in Unix
// milliseconds as a little-endian u128. The time makes ids recorded in
// different milliseconds differ.
std::string generated_diff_id(std::string_view conversation_id, const std::optional<std::string>& path,
                              std::string_view diff_text, uint64_t unix_ms);

// The current Unix time in milliseconds (0 before the epoch).
uint64_t unix_ms_now();
// "unix_ms:<ms>" of now.
std::string utc_ts();

}  // namespace zel::server::edits
