/*
 * Builds an index of transcript cards: each row's keys are mapped to a card id, and the row either
 * creates a card or adds an update to one. The cards, all id text, the update lists and the
 * per-row projections live in flat tables, and an open-addressed table of 64-bit slots maps each
 * id to its card number. `locate` works out a row's card without touching the index, `prefetch`
 * can warm its slot, and `apply_keys` then changes the index. `select`, `events_of` and
 * `indexed_recipe` read cards back as recipes of create and update events, and `give_back_room`
 * and `reserve_growth` resize the tables between batches.
 */
#include "server/conversations/transcript_card_projection.hpp"

#include "base/allocator.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "server/conversations/store_util.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace zel::server {
namespace {

using namespace store_util;

using Json = nlohmann::json;


using text::ascii_lower;
using text::decode_utf8;
using text::iequals_ascii;
using text::is_white_space;

using K = TranscriptRowKeys::Key;

// The first of the keys' values with text left after trimming; empty when none.
std::string_view clean_keys(const TranscriptRowKeys& keys, std::initializer_list<K> which) {
    // Keys are tried in the order given, so the first key that has non-blank text wins over later
    // ones, even when those hold longer text.
    for (K k : which) {
        if (!keys.text[k]) continue;
        std::string_view t = trim_unicode_white_space(*keys.text[k]);
        if (!t.empty()) return t;
    }
    return {};
}

}  // namespace

// Any op other than create is reported as "update".
std::string_view card_op_name(CardOp op) { return op == CardOp::create ? "create" : "update"; }

bool IndexedCardEvent::operator==(const IndexedCardEvent& o) const {
    // A row event and a synthetic event are never equal. Row events compare by row number, and
    // synthetic ones compare by the JSON they point to, not by pointer.
    if (op != o.op || is_row() != o.is_row()) return false;
    if (is_row()) return row == o.row;
    return *synthetic == *o.synthetic;
}

// Unlike `clean_keys`, this returns an owned copy of the trimmed text. It skips keys that are
// missing or not strings, so `{"id": 5, "item_id": " x "}` with keys id, item_id gives "x".
std::optional<std::string> clean_field(const Json& row, std::initializer_list<std::string_view> keys) {
    if (!row.is_object()) return std::nullopt;
    for (auto key : keys) {
        auto it = row.find(key);
        if (it == row.end() || !it->is_string()) continue;
        std::string_view t = trim_unicode_white_space(it->get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

// The row is taken by value and given back, so the caller's row is unchanged. Non-object rows come
// back untouched, with no projection keys added.
Json apply_projection_metadata(Json row, std::string_view card_id, uint64_t card_index, uint64_t version, CardOp op,
                               const std::optional<std::string>& parent_card_id) {
    if (!row.is_object()) return row;
    row["projection_card_id"] = card_id;
    row["projection_card_index"] = card_index;
    row["projection_card_version"] = version;
    row["projection_card_op"] = card_op_name(op);
    row["projection_card_scope"] = "durable";
    if (parent_card_id) row["projection_parent_card_id"] = *parent_card_id;
    return row;
}

// The parent key is written only when the card has one. The events are written through their own
// JSON conversion, in the same order.
Json TranscriptCardRecipe::to_json() const {
    Json j = Json::object();
    j["card_id"] = card_id;
    j["card_index"] = card_index;
    j["version"] = version;
    j["family"] = family;
    j["scope"] = scope;
    if (parent_card_id) j["parent_card_id"] = *parent_card_id;
    j["events"] = Json(events);
    return j;
}

Json TranscriptCardVersion::to_json() const {
    return Json{{"card_id", card_id}, {"card_index", card_index}, {"version", version}};
}

// --- the index --------------------------------------------------------------

namespace {

uint64_t hash_id(std::string_view id) { return std::hash<std::string_view>{}(id); }

// A slot of the position table holds its card's number + 1 in the low half
// and the upper half of the id's hash in the high half, which also picks the
// slot: a probe passes other ids without reading their cards (a cache miss
// each in a large index), and the table grows without reading any card.
// (2^32 cards would take hundreds of GiB of index before the half fills.)
constexpr uint64_t kCardBits = 0xFFFFFFFFull;
// The card number is stored plus one, so card 0 still gives a non-zero slot and 0 can mean empty.
// For example, card 5 with a hash whose upper half is 0xABCD1234 gives 0xABCD1234_00000006, and
// `card_in_slot` turns that back into 5.
uint64_t slot_value(uint64_t card, uint64_t hash) { return (hash & ~kCardBits) | (card + 1); }
uint64_t card_in_slot(uint64_t value) { return (value & kCardBits) - 1; }
// The mask is the table size minus one, so every table size must be a power of two. Sizes start at
// 64 and only ever double or come from doubling loops.
uint64_t home_slot(uint64_t hash, uint64_t mask) { return (hash >> 32) & mask; }

}  // namespace

// The text is kept as an offset and length into one shared string. These references stay valid
// when `text_` reallocates as it grows, where views into it would not.
TranscriptCardIndex::TextRef TranscriptCardIndex::add_text(std::string_view text) {
    TextRef r{text_.size(), text.size()};
    text_.append(text);
    return r;
}

// This checks only the newest family. Any other family name goes through the map, which gives a
// new name the next number, both in the map and in `families_`.
uint32_t TranscriptCardIndex::family_number(std::string_view family) {
    // Rows of one family tend to come in runs, and there are few families.
    if (!families_.empty() && families_.back() == family) return static_cast<uint32_t>(families_.size() - 1);
    auto [it, added] = family_numbers_.try_emplace(std::string(family), static_cast<uint32_t>(families_.size()));
    if (added) families_.emplace_back(family);
    return it->second;
}

// When the parent card is already indexed, its stored id text is reused, so a parent's id is not
// copied again for each child.
TranscriptCardIndex::TextRef TranscriptCardIndex::parent_text(std::string_view parent_id) {
    if (auto pos = card_position(parent_id)) return cards_[*pos].id;
    return add_text(parent_id);
}

// This is linear probing. It returns the slot holding `card_id`, or the first empty slot, which is
// where that id would go. It needs a non-empty table with at least one empty slot, or the loop
// never ends. Keeping the table at most half full ensures that.
uint64_t TranscriptCardIndex::find_slot(std::string_view card_id, uint64_t hash) const {
    const uint64_t mask = positions_.size() - 1;
    for (uint64_t slot = home_slot(hash, mask);; slot = (slot + 1) & mask) {
        uint64_t v = positions_[slot];
        if (v == 0) return slot;
        // Card text is read only when the stored upper hash half matches, so ids that merely share
        // a probe run cost no card read.
        if (((v ^ hash) & ~kCardBits) == 0 && text_of(cards_[card_in_slot(v)].id) == card_id) return slot;
    }
}

// This can also shrink the table, as `give_back_room` does. The new size must still exceed the
// number of entries.
void TranscriptCardIndex::grow_positions(size_t slots) {
    std::vector<uint64_t> old = std::move(positions_);
    positions_.reserve(slots);
    advise_huge_pages(positions_.data(), slots * sizeof(uint64_t));
    positions_.assign(slots, 0);
    const uint64_t mask = positions_.size() - 1;
    // Ids are unique in the table, so each goes to the first free slot.
    for (uint64_t v : old) {
        if (v == 0) continue;
        // The slot value keeps the hash's upper half, so its home slot can be found again without
        // the id or its card.
        uint64_t slot = home_slot(v, mask);
        while (positions_[slot] != 0) slot = (slot + 1) & mask;
        positions_[slot] = v;
    }
}

// `push_card` has already appended the card by now, so the growth check counts it one extra time.
void TranscriptCardIndex::place(uint64_t card, uint64_t hash) {
    // At most half full, so probes stay short and a free slot always exists.
    if (2 * (cards_.size() + 1) > positions_.size()) grow_positions(std::max<size_t>(64, positions_.size() * 2));
    // If the id is already in the table, `find_slot` returns its slot and the new card takes the
    // id over. The older card keeps its number and events but can no longer be found by id.
    positions_[find_slot(text_of(cards_[card].id), hash)] = slot_value(card, hash);
}

// For example, a factor of 1.5 with 100 cards reserves 166. The id table then doubles from 64
// until it holds at least 2*166+2 = 334 slots, giving 512, and it is only ever grown here.
void TranscriptCardIndex::reserve_growth(double factor) {
    auto scaled = [&](size_t n) { return static_cast<size_t>(static_cast<double>(n) * factor) + 16; };
    line_projections_.reserve(scaled(line_projections_.size()));
    advise_huge_pages(line_projections_.data(), line_projections_.capacity() * sizeof(uint64_t));
    cards_.reserve(scaled(cards_.size()));
    advise_huge_pages(cards_.data(), cards_.capacity() * sizeof(Card));
    text_.reserve(scaled(text_.size()));
    advise_huge_pages(text_.data(), text_.capacity());
    update_rows_.reserve(scaled(update_rows_.size()));
    size_t slots = 64;
    while (slots < 2 * cards_.capacity() + 2) slots *= 2;
    if (slots > positions_.size()) grow_positions(slots);
}

// `synthetic_` is shrunk here but never reserved by `reserve_growth`. Each table follows the
// quarter-unused rule of `store_util::give_back_room`.
void TranscriptCardIndex::give_back_room() {
    store_util::give_back_room(line_projections_);
    store_util::give_back_room(cards_);
    store_util::give_back_room(text_);
    store_util::give_back_room(update_rows_);
    store_util::give_back_room(synthetic_);
    // The id table as reserve_growth would size it for the cards' room now.
    size_t slots = 64;
    while (slots < 2 * cards_.capacity() + 2) slots *= 2;
    // The id table is rebuilt only when it is larger than the card capacity now needs, so it stays
    // at most half full.
    if (slots < positions_.size()) grow_positions(slots);
}

// Rows between the old end and this row get 0, which means no projection. For example, card 3 with
// update is stored as ((3+1)<<1)|1 = 9.
void TranscriptCardIndex::set_projection(uint64_t row, CardOp op, uint64_t card) {
    if (line_projections_.size() <= row) line_projections_.resize(row + 1, 0);
    line_projections_[row] = ((card + 1) << 1) | (op == CardOp::update ? 1 : 0);
}

std::optional<IndexedLineProjection> TranscriptCardIndex::line_projection(uint64_t row) const {
    if (row >= line_projections_.size() || line_projections_[row] == 0) return std::nullopt;
    uint64_t v = line_projections_[row];
    // This decodes the value from `set_projection`: 9 has its low bit set, so it is an update of
    // card (9>>1)-1 = 3.
    return IndexedLineProjection{(v & 1) ? CardOp::update : CardOp::create, (v >> 1) - 1};
}

std::optional<uint64_t> TranscriptCardIndex::card_position(std::string_view card_id) const {
    return card_position(card_id, hash_id(card_id));
}

std::optional<uint64_t> TranscriptCardIndex::card_position(std::string_view card_id, uint64_t hash) const {
    // No id has been placed yet, and `find_slot` cannot probe an empty table.
    if (positions_.empty()) return std::nullopt;
    uint64_t v = positions_[find_slot(card_id, hash)];
    if (v == 0) return std::nullopt;
    return card_in_slot(v);
}

void TranscriptCardIndex::update_card(uint64_t card, uint64_t row) {
    auto& c = cards_[card];
    // The version stops at the maximum instead of wrapping.
    c.version = sat_add(c.version, 1);
    // A card gets its update list only at its first update. `updates` stores that list's index
    // plus one, so 0 still means none.
    if (c.updates == 0) {
        update_rows_.emplace_back();
        c.updates = static_cast<uint32_t>(update_rows_.size());
    }
    update_rows_[c.updates - 1].push_back(row);
    ++update_count_;
    set_projection(row, CardOp::update, card);
}

uint64_t TranscriptCardIndex::create_card(std::string_view card_id, std::string_view family,
                                          const std::optional<std::string>& parent_card_id, uint64_t row,
                                          std::shared_ptr<const Json> synthetic) {
    // The hash is taken before `push_card`, which needs only the id. `place` then puts the card's
    // number into the id table.
    uint64_t hash = hash_id(card_id);
    uint64_t number = push_card(card_id, family, parent_card_id, row, std::move(synthetic));
    place(number, hash);
    return number;
}

uint64_t TranscriptCardIndex::create_card(std::string_view card_id, uint64_t hash, std::string_view family,
                                          const std::optional<std::string>& parent_card_id, uint64_t row) {
    uint64_t number = push_card(card_id, family, parent_card_id, row, nullptr);
    place(number, hash);
    return number;
}

uint64_t TranscriptCardIndex::push_card(std::string_view card_id, std::string_view family,
                                        const std::optional<std::string>& parent_card_id, uint64_t row,
                                        std::shared_ptr<const Json> synthetic) {
    // This only appends the card and its row projection. Putting the id into the id table is left
    // to the caller, which has the hash or slot.
    uint64_t number = cards_.size();
    Card card;
    card.id = add_text(card_id);
    card.family = family_number(family);
    if (parent_card_id) {
        card.parent = parent_text(*parent_card_id);
        card.has_parent = true;
    }
    // A synthetic card has no row of its own. `first` then holds its index in `synthetic_`, and no
    // row projection is set.
    if (synthetic) {
        card.synthetic = true;
        card.first = synthetic_.size();
        synthetic_.push_back(std::move(synthetic));
    } else {
        card.first = row;
        set_projection(row, CardOp::create, number);
    }
    cards_.push_back(card);
    return number;
}

void TranscriptCardIndex::upsert_snapshot_card(std::string_view card_id, std::string_view family,
                                               const std::optional<std::string>& parent_card_id, uint64_t row) {
    upsert_snapshot_card(card_id, hash_id(card_id), family, parent_card_id, row);
}

void TranscriptCardIndex::upsert_snapshot_card(std::string_view card_id, uint64_t hash, std::string_view family,
                                               const std::optional<std::string>& parent_card_id, uint64_t row) {
    // One probe finds the card or the slot it takes.
    if (2 * (cards_.size() + 1) > positions_.size()) grow_positions(std::max<size_t>(64, positions_.size() * 2));
    uint64_t slot = find_slot(card_id, hash);
    if (positions_[slot] == 0) {
        positions_[slot] = slot_value(push_card(card_id, family, parent_card_id, row, nullptr), hash);
        return;
    }
    uint64_t number = card_in_slot(positions_[slot]);
    auto& card = cards_[number];
    card.family = family_number(family);
    // The parent text is replaced only when it differs, so repeating the same snapshot adds no id
    // text.
    if (parent_card_id && !(card.has_parent && text_of(card.parent) == *parent_card_id)) {
        card.parent = parent_text(*parent_card_id);
        card.has_parent = true;
    }
    card.version = sat_add(card.version, 1);
    // The snapshot replaces what the card was built from.
    if (card.updates != 0) {
        auto& rows = update_rows_[card.updates - 1];
        update_count_ -= rows.size();
        rows.clear();
    }
    card.synthetic = false;
    card.subagent_start = false;
    card.first = row;
    // The snapshot row becomes the card's first event but is still projected as an update, because
    // the card already existed.
    set_projection(row, CardOp::update, number);
}

// The first event is the card's create event, followed by its update rows in the order they were
// added.
std::vector<IndexedCardEvent> TranscriptCardIndex::events_of(const Card& c) const {
    std::vector<IndexedCardEvent> events;
    const std::vector<uint64_t>* updates = c.updates != 0 ? &update_rows_[c.updates - 1] : nullptr;
    events.reserve(1 + (updates ? updates->size() : 0));
    // A subagent placeholder's start event is built fresh on each call from the card's id and row.
    // Other synthetic cards share the stored JSON pointer.
    if (c.subagent_start)
        events.push_back(IndexedCardEvent{CardOp::create, 0, std::make_shared<const Json>(subagent_start_event(c))});
    else if (c.synthetic) events.push_back(IndexedCardEvent{CardOp::create, 0, synthetic_[c.first]});
    else events.push_back(IndexedCardEvent{CardOp::create, c.first, nullptr});
    if (updates)
        for (uint64_t row : *updates) events.push_back(IndexedCardEvent{CardOp::update, row, nullptr});
    return events;
}

constexpr std::string_view kSubagentPrefix = "subagent:";

// The prefix is cut from the card id, so card "subagent:abc" yields id "abc". The order id is the
// row that first referred to the subagent.
Json TranscriptCardIndex::subagent_start_event(const Card& c) const {
    return Json{
        {"role", "subagent_start"},
        {"id", text_of(c.id).substr(kSubagentPrefix.size())},
        {"name", "subagent"},
        {"intent", "earlier in transcript"},
        {"projection_synthetic", true},
        {"order_id", c.first},
    };
}

// This makes sure a card "subagent:<id>" exists, so a row can name a subagent as its parent before
// that subagent's own start row is seen. It returns the card id either way.
std::string TranscriptCardIndex::ensure_subagent_parent(std::string_view subagent_id, uint64_t row) {
    std::string id(kSubagentPrefix);
    id.append(subagent_id);
    uint64_t hash = hash_id(id);
    if (2 * (cards_.size() + 1) > positions_.size()) grow_positions(std::max<size_t>(64, positions_.size() * 2));
    uint64_t slot = find_slot(id, hash);
    // An existing card, whether placeholder or real, is left unchanged.
    if (positions_[slot] != 0) return id;
    Card card;
    card.id = add_text(id);
    card.family = family_number("subagent");
    card.synthetic = true;
    card.subagent_start = true;
    // The placeholder has no row projection, and its start event is made by `subagent_start_event`
    // from this row.
    card.first = row;
    positions_[slot] = slot_value(cards_.size(), hash);
    cards_.push_back(card);
    return id;
}

void TranscriptCardIndex::apply_record(uint64_t row, const Json& value) {
    if (!value.is_object()) return;
    apply_keys(row, TranscriptRowKeys::from_json(value));
}

// Only `out` is written. The index itself is not changed, so rows can be located ahead of being
// applied.
void TranscriptCardIndex::locate(uint64_t n, const TranscriptRowKeys& keys, RowCard& out) {
    using Kind = RowCard::Kind;
    // Rows that are not objects, have no role, or are marked internal by flag or by visibility get
    // kind none and change nothing.
    out.kind = Kind::none;
    if (!keys.is_object) return;
    std::string_view role_text = clean_keys(keys, {K::role});
    if (role_text.empty()) return;
    if (keys.internal) return;
    if (iequals_ascii(clean_keys(keys, {K::visibility}), "internal")) return;
    std::string& role = out.family;
    role = ascii_lower(role_text);

    if (role == "mode" || role == "status" || role == "token_usage") {
        out.kind = Kind::runtime_state;
        // Slots 0, 1 and 2 hold mode, status and token_usage. Only the last row of each is kept.
        out.runtime_slot = role == "mode" ? 0 : role == "status" ? 1 : 2;
        return;
    }
    // The card id is put together in the reused buffer, so building it
    // allocates nothing once the buffer has grown.
    std::string& card_id = out.id;
    auto append_line_id = [&]() {
        card_id.append("line-");
        card_id.append(std::to_string(n));
    };
    // A spindle card takes its block id from block_id or blockId, then from the first non-blank
    // block text. Failing that it is "spindle:line-N" for this row. Every row of a block except
    // its end row may open it.
    if (role == "spindle") {
        std::string_view block_id = clean_keys(keys, {K::block_id, K::blockId});
        if (block_id.empty()) {
            for (const auto& t : keys.block_text) {
                if (t) block_id = trim_unicode_white_space(*t);
                if (!block_id.empty()) break;
            }
        }
        card_id.assign("spindle:");
        if (block_id.empty()) append_line_id();
        else card_id.append(block_id);
        out.kind = Kind::spindle;
        out.opens = !iequals_ascii(clean_keys(keys, {K::event, K::type}), "agent_block_end");
    } else if (role == "subagent_start" || role == "subagent_end") {
        std::string_view sid = clean_keys(keys, {K::id, K::subagent_id, K::subagentId});
        // A subagent row with no id is dropped, even though the family has already been written
        // into `out`.
        if (sid.empty()) return;
        card_id.assign("subagent:");
        card_id.append(sid);
        out.kind = Kind::subagent;
        out.opens = role == "subagent_start";
        role = "subagent";
    } else {
        if (role == "mcp_tool") role = "tool";
        if (std::string_view given = clean_keys(keys, {K::card_id, K::cardId}); !given.empty()) {
            card_id.assign(given);
            out.kind = Kind::snapshot;
        } else if (std::string_view item = clean_keys(keys, {K::id, K::item_id, K::itemId}); !item.empty()) {
            card_id.assign(role);
            card_id.push_back(':');
            card_id.append(item);
            out.kind = Kind::snapshot;
        } else {
            card_id.assign(role);
            card_id.push_back(':');
            append_line_id();
            card_id.push_back(':');
            card_id.append(std::to_string(n));
            out.kind = Kind::fresh;
        }
    }
    // The hash is computed only for kinds that carry an id. None and runtime_state rows keep
    // whatever hash was there before.
    out.hash = hash_id(card_id);
}

void TranscriptCardIndex::prefetch(const RowCard& card) const {
    // This relies on none and runtime_state coming before the kinds that carry an id, since those
    // two have no slot to warm.
    if (card.kind <= RowCard::Kind::runtime_state || positions_.empty()) return;
    __builtin_prefetch(&positions_[home_slot(card.hash, positions_.size() - 1)]);
}

void TranscriptCardIndex::apply_keys(uint64_t n, const TranscriptRowKeys& keys) {
    // The reused `row_card_` keeps its id buffer between rows, so locating a row allocates nothing
    // once the buffer is large enough.
    locate(n, keys, row_card_);
    apply_keys(n, keys, row_card_);
}

void TranscriptCardIndex::apply_keys(uint64_t n, const TranscriptRowKeys& keys, const RowCard& card) {
    using Kind = RowCard::Kind;
    // The parent is looked up only for kinds that take one. Doing so may create a subagent
    // placeholder card numbered before this row's own card.
    auto subagent = [&]() -> std::optional<std::string> {
        std::string_view sid = clean_keys(keys, {K::subagent_id, K::subagentId});
        if (sid.empty()) return std::nullopt;
        return ensure_subagent_parent(sid, n);
    };
    switch (card.kind) {
        case Kind::none:
            return;
        case Kind::runtime_state:
            runtime_state_rows_[card.runtime_slot] = n;
            return;
        case Kind::spindle:
        case Kind::subagent:
            // A spindle or subagent row that matches an existing card always updates it, whether
            // it opens or closes.
            if (auto pos = card_position(card.id, card.hash)) {
                update_card(*pos, n);
                return;
            }
            // A closing row for a card that was never opened is ignored.
            if (!card.opens) return;
            if (card.kind == Kind::spindle) create_card(card.id, card.hash, card.family, subagent(), n);
            else create_card(card.id, card.hash, card.family, std::nullopt, n);
            return;
        case Kind::snapshot:
        case Kind::fresh: {
            auto parent = subagent();
            // A snapshot replaces or creates its card. A fresh row always creates one, because its
            // id includes the row number.
            if (card.kind == Kind::snapshot) upsert_snapshot_card(card.id, card.hash, card.family, parent, n);
            else create_card(card.id, card.hash, card.family, parent, n);
            return;
        }
    }
}

std::optional<TranscriptCardEventMetadata> TranscriptCardIndex::event_metadata(uint64_t row) const {
    auto proj = line_projection(row);
    // Rows without a projection, or that point past the last card, give nothing.
    if (!proj || proj->card_index >= cards_.size()) return std::nullopt;
    const auto& c = cards_[proj->card_index];
    std::optional<std::string> parent;
    if (c.has_parent) parent.emplace(text_of(c.parent));
    return TranscriptCardEventMetadata{std::string(text_of(c.id)), std::move(parent), proj->op, proj->card_index,
                                       c.version};
}

std::optional<IndexedCardRecipe> TranscriptCardIndex::indexed_recipe(uint64_t card) const {
    // Card numbers outside the index give nothing.
    if (card >= cards_.size()) return std::nullopt;
    const auto& c = cards_[card];
    std::optional<std::string> parent;
    if (c.has_parent) parent.emplace(text_of(c.parent));
    return IndexedCardRecipe{std::string(text_of(c.id)), families_[c.family], std::move(parent), events_of(c), card,
                             c.version};
}

TranscriptCardSelection TranscriptCardIndex::select(uint64_t start, uint64_t window) const {
    TranscriptCardSelection out;
    uint64_t count = cards_.size();
    // A start past the last card leaves the window empty. For example, with 100 cards, start 90
    // and window 10, cards 90 to 99 are walked, and at most 5 ancestors can come from outside.
    uint64_t first = std::min(start, count);
    uint64_t end = std::min(count, sat_add(first, window));
    // The window's cards, newest first, each followed by its chain of
    // parents up to the first card already taken: every card is looked at
    // once, however long or tangled the chains. Ancestors from outside the
    // window take at most half of it, and the selection never outgrows the
    // window, so the cards nearest the window's end are always shown.
    const uint64_t max_ancestors = window / 2;
    uint64_t ancestors = 0;
    std::unordered_set<uint64_t> taken;
    // `taken` is both the visited set and the selection, and the loop stops as soon as it holds
    // `window` cards.
    for (uint64_t card = end; card-- > first && taken.size() < window;) {
        // A card taken as the parent of a newer one had its chain walked then.
        if (!taken.insert(card).second) continue;
        for (uint64_t child = card; taken.size() < window;) {
            const Card& c = cards_[child];
            if (!c.has_parent) break;
            auto parent = card_position(text_of(c.parent));
            // The walk stops at an unknown parent id or a card already taken, which also ends any
            // cycle.
            if (!parent || taken.contains(*parent)) break;
            bool outside = *parent < first || *parent >= end;
            if (outside && ancestors == max_ancestors) break;
            if (outside) ++ancestors;
            taken.insert(*parent);
            child = *parent;
        }
    }
    // The cards are given in ascending order, whatever order they were taken in.
    out.cards.assign(taken.begin(), taken.end());
    std::sort(out.cards.begin(), out.cards.end());
    for (const auto& r : runtime_state_rows_)
        if (r) out.runtime_state_rows.push_back(*r);
    std::sort(out.runtime_state_rows.begin(), out.runtime_state_rows.end());
    return out;
}

uint64_t TranscriptCardIndex::approx_bytes() const {
    // Update lists and family names are counted with their allocation
    // overhead; a synthetic event with its JSON object.
    constexpr uint64_t kAllocation = 16;
    constexpr uint64_t kSyntheticObject = 512;
    uint64_t families = 0;
    // Each family name is counted twice, as a vector entry and as a map key, with a fixed overhead
    // for each.
    for (const auto& f : families_) families += 2 * (sizeof(std::string) + f.size() + 64);
    return cards_.capacity() * sizeof(Card) + text_.capacity() + positions_.capacity() * sizeof(uint64_t) +
           update_rows_.capacity() * sizeof(std::vector<uint64_t>) + update_rows_.size() * kAllocation +
           update_count_ * 2 * sizeof(uint64_t) + synthetic_.capacity() * sizeof(synthetic_[0]) +
           synthetic_.size() * kSyntheticObject + families + line_projections_.capacity() * sizeof(uint64_t);
}

bool TranscriptCardIndex::operator==(const TranscriptCardIndex& o) const {
    // Capacities, probe layout and text storage are not compared. Two indexes are equal when they
    // give the same recipes, id ownership and projections.
    if (cards_.size() != o.cards_.size() || runtime_state_rows_ != o.runtime_state_rows_) return false;
    for (uint64_t i = 0; i < cards_.size(); ++i) {
        if (indexed_recipe(i) != o.indexed_recipe(i)) return false;
        // Which card holds each id (a later card can take an earlier one's).
        if (card_position(card_id(i)) != o.card_position(card_id(i))) return false;
    }
    // A missing trailing projection counts as 0, so a table padded with zeros equals a shorter
    // one.
    size_t n = std::max(line_projections_.size(), o.line_projections_.size());
    for (size_t i = 0; i < n; ++i) {
        uint64_t a = i < line_projections_.size() ? line_projections_[i] : 0;
        uint64_t b = i < o.line_projections_.size() ? o.line_projections_[i] : 0;
        if (a != b) return false;
    }
    return true;
}

}  // namespace zel::server
