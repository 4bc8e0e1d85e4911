// The metadata record of a conversation (its meta.json), the requests that
// create or change one, and their JSON forms.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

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

// --- size limits ----------------------------------------------------------------

// The longest text the record takes from outside, in bytes: its title,
// agent type, extension, thread (and so provider session), cwd, label and
// alias. The record goes out whole in every list update to every client and
// is read and written again by every change, so one huge text would cost its
// size many times over on each of them.
inline constexpr std::size_t kMaxMetaTextBytes = 16 * 1024;

// The longest settings object a conversation may keep, in bytes of its
// compact JSON text, and the longest draft. The settings are free-form, so
// they are bounded whole; a draft is the composer's text, which may be long.
inline constexpr std::size_t kMaxMetaSettingsBytes = 64 * 1024;
inline constexpr std::size_t kMaxDraftBytes = 256 * 1024;

// Refuses ("title is longer than 16384 bytes") a request whose title,
// agent_type, extension_id, thread_id, cwd, label or alias (or title, agent,
// cwd, label or alias as an entry of its settings) is longer than
// kMaxMetaTextBytes, whose settings are longer than kMaxMetaSettingsBytes, or
// whose draft is longer than kMaxDraftBytes.
Result<> check_meta_text_sizes(const CreateConversationRequest& request);
Result<> check_meta_text_sizes(const ConversationMetaUpdate& update);
// "{key} is longer than 16384 bytes" for a text past kMaxMetaTextBytes.
Result<> check_meta_text_size(std::string_view key, const std::optional<std::string>& text);
// "settings are longer than 65536 bytes" past kMaxMetaSettingsBytes.
Result<> check_settings_size(const nlohmann::json& settings);
// "draft is longer than 262144 bytes" past kMaxDraftBytes.
Result<> check_draft_size(std::string_view draft);

// --- time stamps and record rules -------------------------------------------

// "unix_ms:" and the milliseconds since the epoch (0 before it).
std::string timestamp_text(std::chrono::system_clock::time_point t);
std::string now_timestamp();
// The text trimmed of Unicode white space, or nothing when nothing is left.
std::optional<std::string> nonempty_owned(std::string_view text);

// The record of a conversation that has none yet: status "draft", both time
// stamps now, transcript_line_count 0.
ConversationMeta default_meta(std::string conversation_id);

void set_string_setting(nlohmann::json& settings, std::string_view key, const std::optional<std::string>& value);
void set_conversation_extension(ConversationMeta& meta, const std::optional<std::string>& value);
// A thread id is also the provider session, and makes the conversation active.
void set_conversation_thread(ConversationMeta& meta, const std::optional<std::string>& thread_id);
void sync_meta_from_settings(ConversationMeta& meta);
// The row rules: thread and session, status and preview from one stamped row.
// The row is stored whole whatever its size; a thread, status or preview
// source id past kMaxMetaTextBytes is not taken into the record.
void update_meta_from_transcript_entry(ConversationMeta& meta, const nlohmann::json& row);
// Writes the revision into a descriptor and into its render_event object.
void stamp_pending_approval_revision(nlohmann::json& descriptor, uint64_t revision);

// --- JSON forms ---------------------------------------------------------------

// The text forms fail ("failed to serialize ...") only on strings that are
// not UTF-8 (or values nested past what any input may hold).
Result<std::string> meta_file_text(const ConversationMeta& meta);  // pretty, as in meta.json
Result<std::string> meta_json_text(const ConversationMeta& meta);  // compact
Result<std::string> summaries_json_text(const std::vector<ConversationSummary>& list);  // compact array
nlohmann::json meta_to_json(const ConversationMeta& meta);
nlohmann::json summary_to_json(const ConversationSummary& summary);

// Parses meta.json's text through the depth-limited reader; unknown keys are
// ignored, a known key twice is an error ("duplicate field `k`"), so is a
// missing required one ("missing field `k`") and a byte order mark.
Result<ConversationMeta> parse_meta(std::string_view text);
Result<ConversationMeta> read_meta(const std::filesystem::path& path);
// Writes <root>/<id>/meta.json, replacing it atomically; the caller holds the
// conversation's lock.
Result<> write_meta_unlocked(const std::filesystem::path& root, const ConversationMeta& meta);

// Reads a create request from a parsed body; `duplicate_keys` are the
// top-level keys the body held more than once. Texts over the size limit
// are refused (check_meta_text_sizes).
Result<CreateConversationRequest> create_request_from_json(const nlohmann::json& value,
                                                           const std::vector<std::string>& duplicate_keys = {});

}  // namespace zel::server
