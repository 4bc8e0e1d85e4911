// The conversations directory: metadata, transcripts, their in-memory indexes
// and window cursors, pins, drafts, approvals and forks.
//
// Every conversation is a folder <data dir>/conversations/<id> holding
// meta.json (conversation_meta.hpp), transcript.jsonl (transcript_file.hpp)
// and shell-output/ (shell_output.hpp). Operations are synchronous and
// return errors as values.
//
// Locking. A call takes the lock of the conversation it works on for its
// file work, so calls on different conversations run side by side. Walks
// over every conversation (list, find_pending_approval, and the reads of
// set_pinned_conversations) read each meta.json under no lock: it is only
// ever replaced whole. Transcript reads fix the length to read under the
// lock and read without it. Locks are taken in this order, never against it:
//
//   pins lock (set_pinned_conversations only)
//   -> conversation lock (two only in fork_from: source and target, in
//      ascending id order)
//   -> shell output lock (fork copying outputs; legacy shell rows projected
//      for a card window)
//   -> index cache lock, cursor lock (each held for one map operation, never
//      together and never while calling out)
//
// (The lock map's own mutex is held only to find or drop an entry, never
// while waiting for a conversation.)
//
// The in-memory list's lock is a leaf held for one look, write or swap. A
// listing that walks the folders (list, list_shared) holds only a walk lock
// of its own across the walk and swaps the finished list in, so listed_meta
// never waits for a walk; a write that lands during the walk wins over what
// the walk read.
//
// The locks are held across file work, so the store is called from the
// blocking pool (co_await zel::blocking(job)), never from an I/O thread; only
// listed_meta, a look into memory, is made for I/O threads.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "server/conversations/conversation_ids.hpp"
#include "server/conversations/conversation_meta.hpp"
#include "server/conversations/json_text.hpp"
#include "server/conversations/projection_cursors.hpp"
#include "server/conversations/transcript_card_projection.hpp"
#include "server/conversations/transcript_file.hpp"
#include "server/conversations/transcript_index.hpp"

namespace zel::server {

// What a fork takes.
struct ForkRequest {
    std::string source_conversation_id;
    std::optional<std::string> conversation_id;
    std::string provider_session_id;  // may be blank: the source's session is used
    std::optional<std::string> title;
    std::optional<nlohmann::json> settings;  // an object replacing the source's settings
};

// --- windows ----------------------------------------------------------------

// A run of rows as stored.
struct TranscriptChunk {
    std::vector<std::string> rows;
    uint64_t start = 0;
    uint64_t total = 0;
};

struct TranscriptCardWindow {
    // Recipes of the selected cards the client lacks (all when it knew none).
    std::vector<TranscriptCardRecipe> cards;
    std::vector<nlohmann::json> runtime_state_rows;
    // Every selected card, ascending by position, and the known card ids not
    // among them, in ascending byte order.
    std::vector<TranscriptCardVersion> ordered_cards;
    std::vector<std::string> removed_card_ids;
    // The request knew no cards, so `cards` holds every selected card.
    bool all_cards = true;
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
    uint64_t card_count = 0;
    uint64_t max_start = 0;
    uint64_t window = 1;  // as used: 0 counts as 1
    uint64_t shift = 1;   // as used: at least 1, at most the window
    uint64_t revision = 0;
    uint64_t row_count = 0;  // rows of the transcript file
    bool at_start = true;
    bool at_tail = true;
};

// --- the list ---------------------------------------------------------------

// One conversation as the list holds it: its summary and that summary
// (`summary_to_json`, keys in ascending order) encoded for each Socket.IO
// parser, written once per write of the record rather than once per list
// update, which splices them. Shared and never changed once made; a write
// replaces it whole.
struct ListedSummary {
    std::string folder;  // the conversation's folder name
    ConversationSummary summary;
    std::string json;     // compact JSON text, invalid UTF-8 replaced
    std::string msgpack;  // one MessagePack map, as the MessagePack parser writes it
};

using ListedSummaries = std::vector<std::shared_ptr<const ListedSummary>>;

// --- the store --------------------------------------------------------------

class ConversationStore {
public:
    // The store over `<data_dir>/conversations`; touches no file yet.
    explicit ConversationStore(std::filesystem::path data_dir);

    const std::filesystem::path& root() const;

    // Lifecycle. Loading a record whose transcript changed since it was
    // written brings its counters up to the transcript (rows whose record
    // write failed, or a crash between the two) and stores it caught up.
    Result<std::optional<ConversationMeta>> load_meta_if_exists(std::string_view conversation_id) const;
    // A conversation without meta.json is created on the spot as a draft.
    Result<ConversationMeta> load_meta(std::string_view conversation_id) const;
    // A conversation that exists already is returned as stored.
    Result<ConversationMeta> create(const CreateConversationRequest& request) const;
    Result<std::vector<ConversationSummary>> list() const;
    // The same list shared with the store's cache, JSON text included: a
    // listing copies pointers, not records.
    Result<ListedSummaries> list_shared() const;
    // The record as the in-memory list holds it, touching no file (so an I/O
    // thread may ask): nothing until a listing has built the list, nor for a
    // conversation the list lacks or could not read (load_meta_if_exists
    // answers those). Its transcript counters may lag what a load would
    // catch up; every other field is as this store last wrote or read it.
    std::optional<ConversationMeta> listed_meta(std::string_view conversation_id) const;
    // True when the conversation's folder was removed, false when there was none.
    Result<bool> delete_conversation(std::string_view conversation_id) const;

    // Transcript.
    Result<std::vector<nlohmann::json>> read_transcript(std::string_view conversation_id) const;
    // The transcript's rows as they are now, for reading piece by piece
    // without holding the conversation (no rows when there is none).
    Result<TranscriptRowReader> open_transcript(std::string_view conversation_id) const;
    // Appends a row, stamped. Once the row is on disk the append succeeds: a
    // record that cannot be written is logged and caught up at the next load.
    Result<nlohmann::json> append_transcript(std::string_view conversation_id, nlohmann::json row) const;
    // Appends rows in one write with one sync and one record update, in
    // order, each returned as append_transcript returns its row.
    Result<std::vector<nlohmann::json>> append_transcript_rows(std::string_view conversation_id,
                                                               std::vector<nlohmann::json> rows) const;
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
    // cards the client does not hold yet, all under the conversation's lock.
    Result<TranscriptCardWindow> read_card_window(const TranscriptCardWindowRequest& request) const;

    // Runs `fn` with the conversation's up-to-date index entry (null when the
    // conversation has no transcript) under the conversation's lock.
    Result<> with_transcript_index(std::string_view conversation_id,
                                   const std::function<void(const TranscriptLineIndex*)>& fn) const;
    // Cursor of a client on a (sanitized) conversation, for inspection.
    std::optional<TranscriptProjectionCursor> projection_cursor(std::string_view client_id,
                                                                std::string_view conversation_id) const;

    // Inspection and tuning (tests): the conversations whose index is cached,
    // most recently used first; the cache's budget in bytes; the number of
    // per-conversation locks in existence.
    std::vector<std::string> cached_transcript_indexes() const;
    void set_index_cache_budget(uint64_t bytes) const;
    size_t conversation_lock_count() const;
    // Calls `hook` with each folder a listing walk passes, where the walk
    // holds none of the locks that readers and writers take (tests hold a
    // walk there).
    void set_listing_walk_hook(std::function<void(const std::string&)> hook) const;
    // Replaces the monotonic clock of the cursors (tests).
    void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server
