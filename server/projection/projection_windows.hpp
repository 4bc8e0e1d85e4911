// Windows of durable cards paired with the live turn. A client never loads a
// whole transcript: it looks at a window of the cards the conversation
// store's card index builds from transcript rows and moves it (tail, older,
// newer, current). A window result carries where the client's window now
// stands, its cards, and the live turn's snapshot, taken as the read ends:
// the cell's durable mutex is held throughout, so no row is appended in
// between (live events are reduced meanwhile; they touch no file).
//
// Both read files: callers run them on the blocking pool.
#pragma once

#include <utility>

#include "base/result.hpp"
#include "server/projection/projection_types.hpp"

namespace zel::server {

class ConversationStore;
class TurnProjectionStore;

// Replay form: every selected card as a recipe.
Result<std::pair<TranscriptProjection, TurnProjectionSnapshot>> project_transcript_with_live(
    const TurnProjectionStore& projections, const ConversationStore& conversations,
    const ProjectionWindowRequest& request);

// Transfer form: the versions of every selected card, recipes only of those
// the client lacks or holds in another version (all when it knew none), and
// the known ids that left the window.
Result<std::pair<TranscriptProjectionTransfer, TurnProjectionSnapshot>> project_transcript_transfer_with_live(
    const TurnProjectionStore& projections, const ConversationStore& conversations,
    const ProjectionWindowRequest& request);

}  // namespace zel::server
