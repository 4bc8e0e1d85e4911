// Windows on a transcript: runs of rows by position, and card windows that
// move a client's cursor and read the cards it selects.
#include "server/conversations/conversation_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "base/fd.hpp"
#include "server/conversations/conversation_store_inner.hpp"
#include "server/conversations/store_util.hpp"

namespace zel::server {
namespace {

using namespace store_util;

namespace stdfs = std::filesystem;

}  // namespace

// Takes the conversation's lock, picks a start row from the tail or from `offset`, then reads
// whole rows from the file at the byte offset the line index records for that row. With no
// transcript file, the chunk returned is empty with start and total at zero.
Result<TranscriptChunk> ConversationStore::read_transcript_range(std::string_view conversation_id, bool from_tail,
                                                                 uint64_t offset, uint64_t max_entries,
                                                                 uint64_t max_bytes) const {
    auto& in = *inner_;
    auto id = safe_conversation_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    auto held = in.locks.lock(*id);
    stdfs::path path = in.transcript_path(*id);
    TranscriptChunk chunk;
    if (!path_exists(path)) return chunk;
    auto entry = in.current_index(*id);
    if (!entry) return fail(std::move(entry.error()));
    const TranscriptLineIndex& index = **entry;
    uint64_t total = index.row_count();
    // A zero row or byte limit is treated as one, so a call always tries to return at least one
    // row.
    uint64_t limit = max_entries == 0 ? 1 : max_entries;
    uint64_t budget = max_bytes == 0 ? 1 : max_bytes;
    // Example: with 10 rows and a limit of 3, a tail read starts at 7; a forward read with offset
    // 12 clamps to 10 and returns an empty chunk with start 10.
    uint64_t start = from_tail ? (total > limit ? total - limit : 0) : std::min(offset, total);
    chunk.start = start;
    chunk.total = total;
    if (start >= total) return chunk;
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return fail(os_error(errno, "failed to open transcript " + path.string()));
    LineReader reader(f.get());
    // Jumping to the indexed byte offset means earlier rows are never scanned.
    reader.seek(index.row_offsets[start]);
    uint64_t bytes = 0;
    // Stops at the row limit or at the index's row count, so rows written after the index was
    // built are not returned.
    while (chunk.rows.size() < limit && start + chunk.rows.size() < total) {
        std::string_view line;
        uint64_t consumed = 0;
        int err = 0;
        if (!reader.next(line, consumed, err)) {
            // A read error fails the whole call; a plain end of file just ends the chunk.
            if (err) return fail(os_error(err, "failed to read transcript " + path.string()));
            break;
        }
        line = strip_line_end(line);
        // Blank lines are skipped without counting toward rows or bytes.
        if (is_blank_line(line)) continue;
        // Each row is charged with its length plus one for its line end, using saturating
        // addition.
        bytes = sat_add(bytes, sat_add(line.size(), 1));
        // The first row is kept even when it alone exceeds the budget, so an oversized row is
        // still delivered; a budget of 1 yields exactly one row.
        if (!chunk.rows.empty() && bytes > budget) break;
        chunk.rows.emplace_back(line);
    }
    return chunk;
}

// Returns the cursor's new start and its revision, as `read_card_window` reads them.
Result<std::pair<uint64_t, uint64_t>> ConversationStore::update_projection_cursor(
    std::string_view client_id, std::string_view conversation_id, TranscriptWindowMode mode, uint64_t window,
    uint64_t shift, uint64_t max_start, std::optional<uint64_t> known_start) const {
    return inner_->cursors.update(client_id, conversation_id, mode, window, shift, max_start, known_start);
}

// Drops every cursor of this client; it cannot fail.
Result<> ConversationStore::clear_transcript_projections_for_client(std::string_view client_id) const {
    inner_->cursors.clear_client(client_id);
    return {};
}

std::optional<TranscriptProjectionCursor> ConversationStore::projection_cursor(std::string_view client_id,
                                                                               std::string_view conversation_id) const {
    return inner_->cursors.get(client_id, conversation_id);
}

// `fn` gets null when the transcript file does not exist.
Result<> ConversationStore::with_transcript_index(std::string_view conversation_id,
                                                  const std::function<void(const TranscriptLineIndex*)>& fn) const {
    auto& in = *inner_;
    auto id = safe_conversation_id(conversation_id);
    if (!id) return fail(std::move(id.error()));
    auto held = in.locks.lock(*id);
    std::shared_ptr<TranscriptLineIndex> entry;
    if (path_exists(in.transcript_path(*id))) {
        auto current = in.current_index(*id);
        if (!current) return fail(std::move(current.error()));
        entry = std::move(*current);
    }
    // `fn` runs while the conversation lock is held, so the index cannot change under it.
    fn(entry.get());
    return {};
}

Result<TranscriptCardWindow> ConversationStore::read_card_window(const TranscriptCardWindowRequest& request) const {
    auto& in = *inner_;
    auto id = safe_conversation_id(request.conversation_id);
    if (!id) return fail(std::move(id.error()));
    auto held = in.locks.lock(*id);
    stdfs::path path = in.transcript_path(*id);
    std::shared_ptr<TranscriptLineIndex> entry;
    if (path_exists(path)) {
        auto current = in.current_index(*id);
        if (!current) return fail(std::move(current.error()));
        entry = std::move(*current);
    }
    uint64_t cards = entry ? entry->transcript_cards.card_count() : 0;
    TranscriptCardWindow out;
    // Example: a window of 0 becomes 1, and a shift of 5 in a window of 3 becomes 3.
    out.window = std::max<uint64_t>(request.window_cards, 1);
    out.shift = std::clamp<uint64_t>(request.shift_cards, 1, out.window);
    out.card_count = cards;
    out.row_count = entry ? entry->row_count() : 0;
    // Example: 10 cards in a window of 4 give a last start of 6; 3 cards give 0.
    out.max_start = cards > out.window ? cards - out.window : 0;
    auto moved = in.cursors.update(request.client_id, *id, request.action, out.window, out.shift, out.max_start,
                                   request.known_start_card);
    out.start = moved.first;
    out.revision = moved.second;
    // Example: start 6 with window 4 ends at 10, and the end never passes the card count.
    out.end = std::min(cards, sat_add(out.start, out.window));
    out.at_start = out.start == 0;
    out.at_tail = out.start >= out.max_start;
    // An empty known set means the client is sent every selected card.
    out.all_cards = request.known_cards.empty();
    // Without a transcript, every card the client holds is reported removed.
    if (!entry) {
        for (const auto& known : request.known_cards) out.removed_card_ids.push_back(known.first);
        return out;
    }

    // The selection's versions; the client is sent the cards it lacks or
    // holds in another version, and told which of its cards left.
    auto selection = entry->transcript_cards.select(out.start, out.window);
    const auto& indexed = entry->transcript_cards;
    std::vector<uint64_t> to_read;
    // These views point into the index's own strings, which stay valid while `entry` is held.
    std::unordered_set<std::string_view> selected;
    out.ordered_cards.reserve(selection.cards.size());
    for (uint64_t position : selection.cards) {
        std::string_view card_id = indexed.card_id(position);
        uint64_t version = indexed.card_version(position);
        out.ordered_cards.push_back({std::string(card_id), position, version});
        selected.insert(card_id);
        auto known = request.known_cards.find(out.ordered_cards.back().card_id);
        // A card is read when the client lacks it or holds a different version.
        if (known == request.known_cards.end() || known->second != version) to_read.push_back(position);
    }
    // Known cards outside the selection are reported removed so the client can drop them.
    for (const auto& known : request.known_cards)
        if (!selected.contains(known.first)) out.removed_card_ids.push_back(known.first);

    // Only the cards to send and the selection's runtime state rows are read, within the request's
    // byte budget.
    auto read = read_indexed_card_recipes(path, *entry, to_read, selection.runtime_state_rows, request.max_bytes);
    if (!read) return fail(std::move(read.error()));
    out.cards = std::move(read->first);
    out.runtime_state_rows = std::move(read->second);
    return out;
}

}  // namespace zel::server
