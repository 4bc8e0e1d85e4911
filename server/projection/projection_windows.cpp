#include "server/projection/projection_windows.hpp"

#include <mutex>

#include "server/conversations/conversation_store.hpp"
#include "server/projection/turn_projection.hpp"

namespace zel::server {
namespace {

ProjectionWindowPosition position_of(const TranscriptCardWindow& window) {
    ProjectionWindowPosition out;
    out.start_card = window.start;
    out.end_card = window.end;
    out.total_cards = window.card_count;
    out.window_cards = window.window;
    out.shift_cards = window.shift;
    out.revision = window.revision;
    out.raw_total_count = window.row_count;
    out.at_start = window.at_start;
    out.at_tail = window.at_tail;
    return out;
}

// Reads the window with the cell's durable mutex held (then the store's own
// locks inside read_card_window) and takes the snapshot before letting go of
// it, so no row is appended in between. The live state is locked only for
// the snapshot: live events go on being reduced while the file is read.
Result<std::pair<TranscriptCardWindow, TurnProjectionSnapshot>> read_with_live(
    const TurnProjectionStore& projections, const ConversationStore& conversations,
    const TranscriptCardWindowRequest& request) {
    auto cell = projections.cell(request.conversation_id);
    std::lock_guard durable(cell->durable);
    auto window = conversations.read_card_window(request);
    if (!window) return fail(std::move(window.error()));
    std::lock_guard state(cell->state);
    return std::pair{std::move(*window), snapshot_from(cell->projection)};
}

}  // namespace

Result<std::pair<TranscriptProjection, TurnProjectionSnapshot>> project_transcript_with_live(
    const TurnProjectionStore& projections, const ConversationStore& conversations,
    const ProjectionWindowRequest& request) {
    // A replay reads every selected card; a new cursor starts at the tail.
    ProjectionWindowRequest replay = request;
    replay.known_start_card.reset();
    replay.known_cards.clear();
    auto read = read_with_live(projections, conversations, replay);
    if (!read) return fail(std::move(read.error()));
    auto& [window, snapshot] = *read;
    TranscriptProjection out;
    out.position = position_of(window);
    out.cards = std::move(window.cards);
    out.runtime_state = std::move(window.runtime_state_rows);
    return std::pair{std::move(out), std::move(snapshot)};
}

Result<std::pair<TranscriptProjectionTransfer, TurnProjectionSnapshot>> project_transcript_transfer_with_live(
    const TurnProjectionStore& projections, const ConversationStore& conversations,
    const ProjectionWindowRequest& request) {
    auto read = read_with_live(projections, conversations, request);
    if (!read) return fail(std::move(read.error()));
    auto& [window, snapshot] = *read;
    TranscriptProjectionTransfer out;
    out.position = position_of(window);
    out.ordered_cards = std::move(window.ordered_cards);
    out.removed_card_ids = std::move(window.removed_card_ids);
    out.cards = std::move(window.cards);
    out.runtime_state = std::move(window.runtime_state_rows);
    out.card_recipes = window.all_cards;
    return std::pair{std::move(out), std::move(snapshot)};
}

}  // namespace zel::server
