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

    bool operator==(const IndexedCardRecipe&) const = default;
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
    // The card a row goes to, worked out from the row alone: what applying
    // the row looks up first, so a build can fetch it ahead of time.
    struct RowCard {
        enum class Kind : uint8_t {
            none,           // the index skips the row
            runtime_state,  // the latest "mode", "status" or "token_usage" row
            spindle,        // updates its block's card, or opens one
            subagent,       // updates the subagent's card, or opens one at its start
            snapshot,       // replaces the card of its id, or makes one
            fresh,          // makes a card of its own
        };
        Kind kind = Kind::none;
        uint8_t runtime_slot = 0;  // runtime_state: into runtime_state_rows()
        bool opens = false;        // spindle, subagent: may make the card when there is none
        std::string family;  // the role in lower case ("tool" for "mcp_tool")
        std::string id;      // the card's id
        uint64_t hash = 0;   // of id
    };
    // Works out the card of row `row` into `out` (its buffers are reused, so
    // this allocates nothing once they have grown).
    static void locate(uint64_t row, const TranscriptRowKeys& keys, RowCard& out);
    // Starts loading the table slot `card` is looked up in, so that applying
    // its row a little later does not wait on memory.
    void prefetch(const RowCard& card) const;
    void apply_record(uint64_t row, const nlohmann::json& value);
    void apply_keys(uint64_t row, const TranscriptRowKeys& keys);
    // Applies a row whose card locate() has worked out.
    void apply_keys(uint64_t row, const TranscriptRowKeys& keys, const RowCard& card);
    // Makes room for the index to grow to about `factor` times its present
    // size, so a build from a whole file fills its tables in a step or two
    // instead of copying them at every doubling.
    void reserve_growth(double factor);
    // Gives back the room reserved beyond the cards held (a guess that came
    // out high), keeping a little for the rows appended next.
    void give_back_room();

    // A new card with one event (a row, or the synthetic object when given).
    uint64_t create_card(std::string_view card_id, std::string_view family,
                         const std::optional<std::string>& parent_card_id, uint64_t row,
                         std::shared_ptr<const nlohmann::json> synthetic = nullptr);
    void upsert_snapshot_card(std::string_view card_id, std::string_view family,
                              const std::optional<std::string>& parent_card_id, uint64_t row);
    std::string ensure_subagent_parent(std::string_view subagent_id, uint64_t row);

    std::optional<TranscriptCardEventMetadata> event_metadata(uint64_t row) const;
    std::optional<IndexedCardRecipe> indexed_recipe(uint64_t card) const;
    // The cards a window from `start` shows: its own, newest first, with the
    // parents they hang under (at most half the window from outside it),
    // never more than `window` cards; and the runtime-state rows.
    TranscriptCardSelection select(uint64_t start, uint64_t window) const;

    uint64_t card_count() const { return cards_.size(); }
    // The id and version of a card by number (below card_count()); the id
    // stays valid until the index next changes.
    std::string_view card_id(uint64_t card) const { return text_of(cards_[card].id); }
    uint64_t card_version(uint64_t card) const { return cards_[card].version; }
    std::optional<uint64_t> card_position(std::string_view card_id) const;
    std::optional<IndexedLineProjection> line_projection(uint64_t row) const;
    // The latest row of "mode", "status" and "token_usage", in that order.
    const std::array<std::optional<uint64_t>, 3>& runtime_state_rows() const { return runtime_state_rows_; }
    // About how many bytes of memory the index takes (for the cache budget).
    uint64_t approx_bytes() const;

    bool operator==(const TranscriptCardIndex& o) const;

private:
    // A stretch of `text_`: card ids and parent ids are held there once, so a
    // card costs no allocation of its own.
    struct TextRef {
        uint64_t at = 0;
        uint64_t size = 0;
    };
    // A card's events are its create event (a row, or a synthetic object)
    // followed by update rows; most cards have none, so those live apart.
    struct Card {
        TextRef id;
        TextRef parent;      // when has_parent
        uint64_t version = 1;
        uint64_t first = 0;  // the create event's row, or the synthetic object's number
        uint32_t family = 0;   // into families_
        uint32_t updates = 0;  // 0, or 1 + the update list's number in update_rows_
        bool has_parent = false;
        bool synthetic = false;
        // The create event is the subagent start that the card's id and the
        // row in `first` describe; it is made when asked for, so a rebuild
        // builds no object for it.
        bool subagent_start = false;
    };

    std::string_view text_of(TextRef r) const { return std::string_view(text_).substr(r.at, r.size); }
    TextRef add_text(std::string_view text);
    uint32_t family_number(std::string_view family);
    // A parent id: the text of the card it names when there is one, so ids
    // are not copied once per child.
    TextRef parent_text(std::string_view parent_id);
    // The slot of `card_id` in positions_: its card, or the empty slot where
    // it would go.
    uint64_t find_slot(std::string_view card_id, uint64_t hash) const;
    // Records the card as the holder of its id (replacing an earlier holder).
    void place(uint64_t card, uint64_t hash);
    // As the public ones, with the id's hash worked out already.
    std::optional<uint64_t> card_position(std::string_view card_id, uint64_t hash) const;
    uint64_t create_card(std::string_view card_id, uint64_t hash, std::string_view family,
                         const std::optional<std::string>& parent_card_id, uint64_t row);
    void upsert_snapshot_card(std::string_view card_id, uint64_t hash, std::string_view family,
                              const std::optional<std::string>& parent_card_id, uint64_t row);
    // Rehashes into a table of `slots` (a power of two, above twice the cards).
    void grow_positions(size_t slots);

    void set_projection(uint64_t row, CardOp op, uint64_t card);
    // Adds a card with one event (a row, or the synthetic object when given).
    uint64_t push_card(std::string_view card_id, std::string_view family,
                       const std::optional<std::string>& parent_card_id, uint64_t row,
                       std::shared_ptr<const nlohmann::json> synthetic);
    void update_card(uint64_t card, uint64_t row);
    nlohmann::json subagent_start_event(const Card& c) const;
    std::vector<IndexedCardEvent> events_of(const Card& c) const;

    std::vector<Card> cards_;
    std::string text_;
    std::vector<std::string> families_;
    std::unordered_map<std::string, uint32_t> family_numbers_;
    std::vector<std::vector<uint64_t>> update_rows_;
    std::vector<std::shared_ptr<const nlohmann::json>> synthetic_;
    // Open addressing, linear probing: 0 for an empty slot, else card + 1 in
    // the low half and the upper half of the id's hash in the high half (see
    // slot_value). The size is a power of two, at most half full.
    std::vector<uint64_t> positions_;
    // Per row: 0 for no card, else ((card + 1) << 1) | op.
    std::vector<uint64_t> line_projections_;
    std::array<std::optional<uint64_t>, 3> runtime_state_rows_;
    uint64_t update_count_ = 0;  // update rows held, for the size estimate
    RowCard row_card_;           // where apply_keys works a row's card out
};

}  // namespace zel::server
