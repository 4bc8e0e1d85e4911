// The conversations directory: metadata, transcripts, their in-memory indexes
// and window cursors, pins, drafts, approvals and forks.
//
// Every conversation is a folder <data dir>/conversations/<id> holding
// meta.json (the record below, pretty JSON in declaration order),
// transcript.jsonl (one compact JSON object per line, keys in ascending byte
// order) and shell-output/ (see shell_output.hpp). Operations are synchronous,
// hold the store lock for their whole file work and return errors as values.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "server/conversations/transcript_card_projection.hpp"

namespace zel::server {

// --- records ----------------------------------------------------------------

// The composer's selection in a draft.
struct ComposerSelection {
    uint64_t anchor = 0;
    uint64_t focus = 0;
    bool operator==(const ComposerSelection&) const = default;
};

// One conversation's metadata, the content of its meta.json. Written in the
// declaration order of the fields; absent optional fields are left out.
struct ConversationMeta {
    std::string conversation_id;
    std::optional<std::string> title;
    std::optional<std::string> agent_type;
    std::optional<std::string> extension_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> provider_session_id;
    std::optional<std::string> cwd;
    std::optional<std::string> label;
    std::optional<std::string> alias;
    bool pinned = false;
    std::optional<uint64_t> pinned_order;
    nlohmann::json pending_approvals = nlohmann::json::object();
    uint64_t pending_approvals_revision = 0;
    std::optional<nlohmann::json> last_preview;
    std::string status;
    std::string created_at;
    std::string updated_at;
    nlohmann::json settings = nlohmann::json::object();
    std::optional<std::string> draft;
    uint64_t draft_revision = 0;
    std::optional<ComposerSelection> draft_selection;
    uint64_t ask_user_msg_counter = 0;
    uint64_t next_transcript_order_id = 0;
    std::optional<uint64_t> transcript_line_count;
    std::optional<std::string> forked_from_conversation_id;
    std::optional<std::string> forked_from_provider_session_id;

    bool operator==(const ConversationMeta&) const = default;
};

// One item of the conversation list: the record, plus the integrity fields
// of a conversation whose meta.json cannot be read.
struct ConversationSummary {
    ConversationMeta meta;
    std::optional<std::string> integrity;        // "corrupt"
    std::optional<std::string> integrity_error;  // the full read error
};

// What creating a conversation takes.
struct CreateConversationRequest {
    std::optional<std::string> conversation_id;
    std::optional<std::string> title;
    std::optional<std::string> agent_type;
    std::optional<std::string> extension_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> cwd;
    std::optional<std::string> label;
    std::optional<std::string> alias;
    bool pinned = false;
    nlohmann::json settings = nlohmann::json::object();
};

// The changes update_meta applies, in field order; absent fields change nothing.
struct ConversationMetaUpdate {
    std::optional<nlohmann::json> settings;  // merged: null or "" removes a key
    std::optional<std::string> thread_id;    // also the provider session; status "active"
    std::optional<std::string> title;
    std::optional<std::string> extension_id;
    std::optional<std::string> agent_type;  // the extension when extension_id is absent
    std::optional<std::string> cwd;
    std::optional<std::string> label;
    std::optional<std::string> alias;
    std::optional<bool> pinned;  // false also clears pinned_order
    std::optional<std::string> draft;
};

// What a fork takes.
struct ForkRequest {
    std::string source_conversation_id;
    std::optional<std::string> conversation_id;
    std::string provider_session_id;  // may be blank: the source's session is used
    std::optional<std::string> title;
    std::optional<nlohmann::json> settings;  // an object replacing the source's settings
};

// --- ids, time stamps and record helpers --------------------------------------

// Letters, digits, "-", "." and "_" stay; every other character (each
// non-ASCII one too) becomes one "_"; "_" at either end is trimmed; an empty
// result is "unknown".
std::string sanitize_conversation_id(std::string_view id);
// Succeeds for an id in sanitized form that is not made of dots only; fails
// with "invalid conversation id" otherwise.
Result<> validate_safe_conversation_id(std::string_view id);
// A new id "conv_{unix_ms}_{pid}"; ids of one process never repeat (a second
// id in the same millisecond takes the next millisecond).
std::string allocate_conversation_id();
// The text trimmed of Unicode white space, or nothing when nothing is left.
std::optional<std::string> nonempty_owned(std::string_view text);

// "unix_ms:" and the milliseconds since the epoch (0 before it).
std::string timestamp_text(std::chrono::system_clock::time_point t);
std::string now_timestamp();

// The record of a conversation that has none yet: status "draft", both time
// stamps now, transcript_line_count 0.
ConversationMeta default_meta(std::string conversation_id);

void set_string_setting(nlohmann::json& settings, std::string_view key, const std::optional<std::string>& value);
void set_conversation_extension(ConversationMeta& meta, const std::optional<std::string>& value);
void sync_meta_from_settings(ConversationMeta& meta);
// The row rules: thread and session, status and preview from one stamped row.
void update_meta_from_transcript_entry(ConversationMeta& meta, const nlohmann::json& row);
// Writes the revision into a descriptor and into its render_event object.
void stamp_pending_approval_revision(nlohmann::json& descriptor, uint64_t revision);

// JSON forms. The text forms fail ("failed to serialize ...") only on strings
// that are not UTF-8.
Result<std::string> meta_file_text(const ConversationMeta& meta);      // pretty, as in meta.json
Result<std::string> meta_json_text(const ConversationMeta& meta);      // compact
Result<std::string> summaries_json_text(const std::vector<ConversationSummary>& list);  // compact array
nlohmann::json meta_to_json(const ConversationMeta& meta);
nlohmann::json summary_to_json(const ConversationSummary& summary);
// Compact JSON of any value with object keys in ascending byte order, the
// form of transcript rows.
Result<std::string> compact_json_text(const nlohmann::json& value);

// Parses meta.json's text; unknown keys are ignored, a known key twice is an
// error ("duplicate field `k`"), so is a missing required one ("missing field `k`").
Result<ConversationMeta> parse_meta(std::string_view text);
Result<ConversationMeta> read_meta(const std::filesystem::path& path);
// Writes <root>/<id>/meta.json, replacing it atomically.
Result<> write_meta_unlocked(const std::filesystem::path& root, const ConversationMeta& meta);

// Reads a create request from a parsed body; `duplicate_keys` are the
// top-level keys the body held more than once.
Result<CreateConversationRequest> create_request_from_json(const nlohmann::json& value,
                                                           const std::vector<std::string>& duplicate_keys = {});
// Parses one JSON document, noting the keys its top-level object holds more
// than once. Parse errors carry the parser's message without its tag.
Result<nlohmann::json> parse_json_noting_duplicates(std::string_view text, std::vector<std::string>* duplicate_keys);

// Rows of a transcript file (lines that are not blank); 0 when it cannot be read.
uint64_t count_transcript_lines(const std::filesystem::path& path);

// --- transcript index and cursors -------------------------------------------

// One conversation's transcript as indexed in memory.
struct TranscriptLineIndex {
    std::vector<uint64_t> row_offsets;
    TranscriptCardIndex transcript_cards;
    uint64_t file_size = 0;
    // One more than the largest non-negative integer `order_id` of any row.
    uint64_t order_id_floor = 0;

    uint64_t row_count() const { return row_offsets.size(); }
};

// A run of rows as stored.
struct TranscriptChunk {
    std::vector<std::string> rows;
    uint64_t start = 0;
    uint64_t total = 0;
};

enum class TranscriptWindowMode { tail, older, newer, current };

// One client's window on one conversation's cards.
struct TranscriptProjectionCursor {
    uint64_t start = 0;
    uint64_t window = 0;
    uint64_t shift = 0;
    bool follows_tail = false;
    uint64_t revision = 0;
    std::chrono::steady_clock::time_point last_touched;
};

// A card window read under one holding of the store lock.
struct TranscriptCardWindowRequest {
    std::string client_id;
    std::string conversation_id;
    TranscriptWindowMode mode = TranscriptWindowMode::tail;
    uint64_t window = 1;
    uint64_t shift = 1;
    std::optional<uint64_t> known_start;
    uint64_t max_bytes = 0;
};

struct TranscriptCardWindow {
    std::vector<TranscriptCardRecipe> cards;
    std::vector<nlohmann::json> runtime_state_rows;
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
    uint64_t card_count = 0;
    uint64_t max_start = 0;
    uint64_t revision = 0;
    bool at_start = true;
    bool at_tail = true;
};

// Reads the rows of the given cards and the runtime-state rows by their
// offsets and turns them into recipes within `max_bytes`. `line_index` must
// describe the file as it is.
Result<std::pair<std::vector<TranscriptCardRecipe>, std::vector<nlohmann::json>>> read_indexed_card_recipes(
    const std::filesystem::path& transcript, const TranscriptLineIndex& line_index,
    const std::vector<uint64_t>& card_numbers, const std::vector<uint64_t>& runtime_state_rows, uint64_t max_bytes);

// --- the store --------------------------------------------------------------

class ConversationStore {
public:
    // The store over `<data_dir>/conversations`; touches no file yet.
    explicit ConversationStore(std::filesystem::path data_dir);

    const std::filesystem::path& root() const;

    // Lifecycle.
    Result<std::optional<ConversationMeta>> load_meta_if_exists(std::string_view conversation_id) const;
    // A conversation without meta.json is created on the spot as a draft.
    Result<ConversationMeta> load_meta(std::string_view conversation_id) const;
    // A conversation that exists already is returned as stored.
    Result<ConversationMeta> create(const CreateConversationRequest& request) const;
    Result<std::vector<ConversationSummary>> list() const;
    // True when the conversation's folder was removed, false when there was none.
    Result<bool> delete_conversation(std::string_view conversation_id) const;

    // Transcript.
    Result<std::vector<nlohmann::json>> read_transcript(std::string_view conversation_id) const;
    Result<nlohmann::json> append_transcript(std::string_view conversation_id, nlohmann::json row) const;
    Result<std::vector<nlohmann::json>> append_transcript_batch(std::string_view conversation_id,
                                                                std::vector<nlohmann::json> rows) const;
    Result<ConversationMeta> update_meta(std::string_view conversation_id, const ConversationMetaUpdate& update) const;

    // Pending approvals.
    Result<ConversationMeta> upsert_pending_approval(std::string_view conversation_id, std::string_view request_id,
                                                     nlohmann::json descriptor) const;
    Result<std::pair<ConversationMeta, std::vector<nlohmann::json>>> replace_pending_approval_for_requestor(
        std::string_view conversation_id, std::string_view request_id, std::string_view requestor_id,
        std::string_view request_method, nlohmann::json descriptor) const;
    Result<std::optional<nlohmann::json>> remove_pending_approval(std::string_view conversation_id,
                                                                  std::string_view request_id) const;
    // Searches every conversation; conversations whose meta.json cannot be
    // read are passed over with a warning.
    Result<std::optional<std::pair<std::string, nlohmann::json>>> find_pending_approval(
        std::string_view request_id) const;
    Result<uint64_t> next_ask_user_msg_id(std::string_view conversation_id) const;

    // Pins and drafts.
    Result<std::vector<std::string>> set_pinned_conversations(const std::vector<std::string>& conversation_ids) const;
    Result<ConversationMeta> set_draft(std::string_view conversation_id, std::string draft,
                                       std::optional<ComposerSelection> selection) const;

    // Fork.
    Result<ConversationMeta> fork_from(const ForkRequest& request) const;

    // Windows.
    Result<TranscriptChunk> read_transcript_range(std::string_view conversation_id, bool from_tail, uint64_t offset,
                                                  uint64_t max_entries, uint64_t max_bytes) const;
    // Moves the client's cursor; `conversation_id` must be sanitized.
    Result<std::pair<uint64_t, uint64_t>> update_projection_cursor(std::string_view client_id,
                                                                   std::string_view conversation_id,
                                                                   TranscriptWindowMode mode, uint64_t window,
                                                                   uint64_t shift, uint64_t max_start,
                                                                   std::optional<uint64_t> known_start) const;
    Result<> clear_transcript_projections_for_client(std::string_view client_id) const;
    // Counts the transcript, moves the client's cursor and reads the selected
    // cards, all under the store lock.
    Result<TranscriptCardWindow> read_card_window(const TranscriptCardWindowRequest& request) const;

    // Runs `fn` with the conversation's up-to-date index entry (null when the
    // conversation has no transcript) under the store and index locks.
    Result<> with_transcript_index(std::string_view conversation_id,
                                   const std::function<void(const TranscriptLineIndex*)>& fn) const;
    // Cursor of a client on a (sanitized) conversation, for inspection.
    std::optional<TranscriptProjectionCursor> projection_cursor(std::string_view client_id,
                                                                std::string_view conversation_id) const;

    // Replaces the monotonic clock of the cursors (tests).
    void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server
