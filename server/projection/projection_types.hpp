// The records of the live projection that leave it: change records, the live
// turn's snapshot, and the windows of durable cards with their requests.
//
// Plain data only, so that the transcript stream can build its frames from
// them without linking the projection itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/conversations/projection_cursors.hpp"
#include "server/conversations/transcript_card_projection.hpp"

namespace zel::server {

// One reported change of a conversation's live turn.
struct TurnProjectionChange {
    std::string conversation_id;
    uint64_t generation = 0;
    uint64_t revision = 0;
    std::optional<std::string> turn_id;
    uint64_t item_count = 0;
    std::string reason;  // "send_started", "live_mutation", "turn_completed", "durable_handoff"
    bool truncated = false;
};

// One live card of a snapshot.
struct TurnProjectionItemSnapshot {
    std::string key;
    std::string card_id;  // "active:" + key
    std::string family;
    std::string scope = "active";
    std::string source_id;
    std::optional<std::string> turn_id;
    std::optional<std::string> subagent_id;
    std::optional<std::string> parent_card_id;
    uint64_t sequence = 0;
    std::vector<nlohmann::json> events;
};

// The live turn of one conversation as it stands.
struct TurnProjectionSnapshot {
    uint64_t generation = 0;
    uint64_t revision = 0;
    std::optional<std::string> turn_id;
    std::vector<TurnProjectionItemSnapshot> items;
    bool truncated = false;
};

// What a client asks of a window of durable cards: the store's record. Only
// the transfer form reads where the client's window stood and the card
// versions it holds.
using ProjectionWindowRequest = TranscriptCardWindowRequest;

// Where a window stands after the request moved it; shared by both forms.
struct ProjectionWindowPosition {
    uint64_t start_card = 0;
    uint64_t end_card = 0;
    uint64_t total_cards = 0;
    uint64_t window_cards = 0;
    uint64_t shift_cards = 0;
    uint64_t revision = 0;  // of the client's window cursor
    uint64_t raw_total_count = 0;
    bool at_start = true;
    bool at_tail = true;
};

// A replay window: every selected card as a recipe.
struct TranscriptProjection {
    ProjectionWindowPosition position;
    std::vector<TranscriptCardRecipe> cards;
    std::vector<nlohmann::json> runtime_state;
};

// A socket window: only the cards the client lacks or holds in another
// version, beside the versions of every selected card.
struct TranscriptProjectionTransfer {
    ProjectionWindowPosition position;
    std::vector<TranscriptCardVersion> ordered_cards;
    std::vector<std::string> removed_card_ids;
    std::vector<TranscriptCardRecipe> cards;
    std::vector<nlohmann::json> runtime_state;
    // True when the client knew no cards, so `cards` holds every selected
    // card ("card_recipes"); false when it is a delta ("card_delta").
    bool card_recipes = true;
};

}  // namespace zel::server
