// The card index of a transcript: which card each row belongs to, whether the
// row created or changed it, what each card is built from now, the parent of a
// subagent's cards, and the latest rows of the runtime-state roles. It lives
// in memory only, inside a conversation's transcript line index, and is grown
// by applying every row once, in row order.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "server/conversations/transcript_row_keys.hpp"

namespace zel::server {

// The text without Unicode white space (the White_Space property) at either
// end. Bytes that are not valid UTF-8 count as text.
inline std::string_view trim_unicode_white_space(std::string_view text) { return text::trim_white_space(text); }

enum class CardOp : uint8_t { create, update };
std::string_view card_op_name(CardOp op);

// One piece of a card: a transcript row by number, or an object no row holds.
struct IndexedCardEvent {
    CardOp op = CardOp::create;
    uint64_t row = 0;                                  // for a row event
    std::shared_ptr<const nlohmann::json> synthetic;  // set for a synthetic event

    bool is_row() const { return synthetic == nullptr; }
    bool operator==(const IndexedCardEvent& o) const;
};
using IndexedProjectionEvent = IndexedCardEvent;

struct IndexedTranscriptCard {
    std::string card_id;
    std::string family;
    std::optional<std::string> parent_card_id;
    uint64_t version = 1;
    std::vector<IndexedCardEvent> events;

    bool operator==(const IndexedTranscriptCard&) const = default;
};

struct IndexedLineProjection {
    CardOp op = CardOp::create;
    uint64_t card_index = 0;
};

struct IndexedCardRecipe {
    std::string card_id;
    std::string family;
    std::optional<std::string> parent_card_id;
    std::vector<IndexedProjectionEvent> events;
    uint64_t card_index = 0;
    uint64_t version = 0;
};

struct TranscriptCardSelection {
    std::vector<uint64_t> cards;               // ascending
    std::vector<uint64_t> runtime_state_rows;  // ascending
};

struct TranscriptCardEventMetadata {
    std::string card_id;
    std::optional<std::string> parent_card_id;
    CardOp op = CardOp::create;
    uint64_t card_index = 0;
    uint64_t version = 0;
};

// One card as clients receive it.
struct TranscriptCardRecipe {
    std::string card_id;
    uint64_t card_index = 0;
    uint64_t version = 0;
    std::string family;
    std::string scope = "durable";
    std::optional<std::string> parent_card_id;
    std::vector<nlohmann::json> events;

    nlohmann::json to_json() const;
};

// The identity and version of one card of a window.
struct TranscriptCardVersion {
    std::string card_id;
    uint64_t card_index = 0;
    uint64_t version = 0;

    nlohmann::json to_json() const;
    bool operator==(const TranscriptCardVersion&) const = default;
};

// The first usable text among `keys` of the row: a string value trimmed of
// white space, when something is left.
std::optional<std::string> clean_field(const nlohmann::json& row, std::initializer_list<std::string_view> keys);

// Tags a row (an object; anything else comes back unchanged) with its card.
nlohmann::json apply_projection_metadata(nlohmann::json row, std::string_view card_id, uint64_t card_index,
                                         uint64_t version, CardOp op,
                                         const std::optional<std::string>& parent_card_id);

class TranscriptCardIndex {
public:
    void apply_record(uint64_t row, const nlohmann::json& value);
    void apply_keys(uint64_t row, const TranscriptRowKeys& keys);

    // A new card with one event (a row, or the synthetic object when given).
    uint64_t create_card(std::string card_id, std::string family, std::optional<std::string> parent_card_id,
                         uint64_t row, std::shared_ptr<const nlohmann::json> synthetic = nullptr);
    void upsert_snapshot_card(std::string card_id, std::string family, std::optional<std::string> parent_card_id,
                              uint64_t row);
    std::string ensure_subagent_parent(std::string_view subagent_id, uint64_t row);

    std::optional<TranscriptCardEventMetadata> event_metadata(uint64_t row) const;
    std::optional<IndexedCardRecipe> indexed_recipe(uint64_t card) const;
    // The cards a window from `start` shows: its own, newest first, with the
    // parents they hang under (at most half the window from outside it),
    // never more than `window` cards; and the runtime-state rows.
    TranscriptCardSelection select(uint64_t start, uint64_t window) const;

    uint64_t card_count() const { return cards_.size(); }
    const std::vector<IndexedTranscriptCard>& cards() const { return cards_; }
    std::optional<uint64_t> card_position(const std::string& card_id) const;
    std::optional<IndexedLineProjection> line_projection(uint64_t row) const;
    // The latest row of "mode", "status" and "token_usage", in that order.
    const std::array<std::optional<uint64_t>, 3>& runtime_state_rows() const { return runtime_state_rows_; }
    // About how many bytes of memory the index takes (for the cache budget).
    uint64_t approx_bytes() const;

    bool operator==(const TranscriptCardIndex& o) const;

private:
    void set_projection(uint64_t row, CardOp op, uint64_t card);
    // Adds a card whose position is already recorded.
    uint64_t push_card(std::string card_id, std::string family, std::optional<std::string> parent_card_id,
                       uint64_t row, std::shared_ptr<const nlohmann::json> synthetic = nullptr);
    void update_card(uint64_t card, uint64_t row);

    std::vector<IndexedTranscriptCard> cards_;
    std::unordered_map<std::string, uint64_t> card_positions_;
    // Per row: 0 for no card, else ((card + 1) << 1) | op.
    std::vector<uint64_t> line_projections_;
    std::array<std::optional<uint64_t>, 3> runtime_state_rows_;
    // Kept as cards change, so the size estimate costs nothing.
    uint64_t event_count_ = 0;
    uint64_t text_bytes_ = 0;  // card ids, families and parent ids
    uint64_t synthetic_count_ = 0;
};

}  // namespace zel::server
