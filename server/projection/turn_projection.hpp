// The live turn of every conversation: one item per card a client shows
// while the agent's turn runs (an assistant message being streamed, a
// reasoning block, a command, a tool call, a subagent, a diff, a view, a
// plan, a search, a notice, a compaction marker).
//
// Fed from three places: the send handler opens a turn (begin_send), the
// adapter fan-out reduces every live event into it (reduce_live) and then
// tags the outgoing event with its card (decorate_live_event), and hands
// every durable row to append_transcript_and_acknowledge, which writes the
// row and retires the live item the row makes durable. Every change yields a
// TurnProjectionChange for "conversation.projection.updated". Nothing is
// persisted: after a restart every conversation starts with an empty turn.
//
// Locking. A registry mutex guards the map of cells and is held only for a
// lookup, insert or removal. Each conversation's cell has two mutexes. The
// durable one is held across a durable append and across a whole card window
// (file work, so only on the blocking pool): no row lands between a window's
// cards and its snapshot. The state one guards the live turn and is held for
// in-memory work only, never across file work and never while taking another
// lock: the send handler and the adapter fan-out take it on I/O threads, and
// one conversation's slow window never holds them up. Lock order: a cell's
// durable mutex, then the conversation store's locks, then the cell's state
// mutex. No code takes a cell's durable mutex while holding a store lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "server/projection/projection_types.hpp"

namespace zel::server {

class ConversationStore;

// Caps of one conversation's live turn.
inline constexpr size_t kMaxProjectedItems = 96;
inline constexpr size_t kMaxRecentIdentities = 256;
inline constexpr size_t kMaxProjectedDeltaBytes = 524288;

// One live card.
struct ProjectedTurnItem {
    std::string key;          // "{turn}:{family}:{scope}:{source}", unique among the items
    std::string handoff_key;  // "{turn}:{scope}:{source}", the same for every family
    std::string family;
    std::string source_id;
    std::optional<std::string> turn_id;
    std::optional<std::string> subagent_id;
    uint64_t sequence = 0;              // order of the card within the generation
    std::vector<nlohmann::json> events;  // each tagged with projection_key/_sequence
};

// The live turn of one conversation.
struct ConversationTurnProjection {
    std::deque<ProjectedTurnItem> items;            // insertion order, at most 96; the oldest leaves first
    std::deque<std::string> recent_identities;      // handoff keys retired by rows, oldest first, at most 256
    std::optional<std::string> turn_id;
    uint64_t generation = 0;     // +1 for every new turn
    uint64_t revision = 0;       // +1 for every reported change, never reset
    uint64_t next_sequence = 0;  // of the next new item; 0 with every generation
    bool truncated = false;      // the item cap dropped an item in this generation
};

// What an event or a row resolves to before it touches an item.
struct ProjectionIdentity {
    std::string key;
    std::string handoff_key;
    std::string family;
    std::string source_id;
    std::optional<std::string> turn_id;
    std::optional<std::string> subagent_id;
};

// A conversation's projection and the mutexes around it.
struct TurnProjectionCell {
    // Held across file work on the blocking pool (a durable append, a window).
    std::mutex durable;
    // Guards `projection`; held for in-memory work only (a leaf).
    std::mutex state;
    ConversationTurnProjection projection;
};

// The live turns of all conversations. Copies share one registry. Cells are
// keyed by the conversation's sanitized id, the form the conversation store
// names it by, so two spellings of one conversation share one live turn; the
// change records carry the id as the caller passed it.
class TurnProjectionStore {
public:
    TurnProjectionStore();

    // Opens a new turn: a new generation with no items and no turn id.
    TurnProjectionChange begin_send(std::string_view conversation_id) const;
    // Reduces one live adapter event; nothing when it changes nothing.
    std::optional<TurnProjectionChange> reduce_live(std::string_view conversation_id,
                                                    const nlohmann::json& event) const;
    // Tags a live event with the card metadata of the item it landed in, as
    // reduce_live left the projection; changes nothing else.
    void decorate_live_event(std::string_view conversation_id, nlohmann::json& event) const;
    // Appends a durable row through the conversation store with the cell's
    // durable mutex held and retires the live item the row makes durable.
    // Returns the stored row; an append error leaves the projection as it was.
    // Does file work: callers run it on the blocking pool.
    Result<std::pair<nlohmann::json, std::optional<TurnProjectionChange>>> append_transcript_and_acknowledge(
        const ConversationStore& conversations, std::string_view conversation_id, nlohmann::json entry) const;
    // The same for rows of one conversation stored by one append (one write,
    // one sync, one record update): the stored rows, and the changes in the
    // order the rows made them.
    Result<std::pair<std::vector<nlohmann::json>, std::vector<TurnProjectionChange>>>
    append_transcript_rows_and_acknowledge(const ConversationStore& conversations, std::string_view conversation_id,
                                           std::vector<nlohmann::json> rows) const;
    // Drops a conversation's cell; holders of the old cell finish on it.
    void remove(std::string_view conversation_id) const;
    // The live turn as it stands (empty for a conversation never seen).
    TurnProjectionSnapshot snapshot(std::string_view conversation_id) const;

    // The conversation's cell, made on first use (for the projection windows,
    // which hold its durable mutex around their store work).
    std::shared_ptr<TurnProjectionCell> cell(std::string_view conversation_id) const;
    // Number of cells (tests).
    size_t cell_count() const;

    struct Registry;

private:
    std::shared_ptr<TurnProjectionCell> find_cell(std::string_view conversation_id) const;

    std::shared_ptr<Registry> registry_;
};

// The snapshot of a projection whose cell's state mutex the caller holds.
TurnProjectionSnapshot snapshot_from(const ConversationTurnProjection& projection);

// JSON of the records, keys in ascending byte order, absent options left out.
nlohmann::json to_json(const TurnProjectionChange& change);
nlohmann::json to_json(const TurnProjectionItemSnapshot& item);
nlohmann::json to_json(const TurnProjectionSnapshot& snapshot);

// --- the helpers, for tests -----------------------------------------------------

// The event's "type" trimmed and lowered in ASCII; nothing when it is not a
// string or blank.
std::optional<std::string> event_type(const nlohmann::json& event);
// The card family of a live event type / of a transcript row's role.
std::optional<std::string_view> live_family(std::string_view type);
std::optional<std::string_view> transcript_family(std::string_view role);

}  // namespace zel::server
