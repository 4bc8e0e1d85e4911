#include "server/conversations/transcript_card_projection.hpp"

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

std::optional<std::string> clean(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = trim_unicode_white_space(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

using K = TranscriptRowKeys::Key;

std::optional<std::string> clean_keys(const TranscriptRowKeys& keys, std::initializer_list<K> which) {
    for (K k : which)
        if (auto t = clean(keys.text[k])) return t;
    return std::nullopt;
}

}  // namespace

std::string_view card_op_name(CardOp op) { return op == CardOp::create ? "create" : "update"; }

bool IndexedCardEvent::operator==(const IndexedCardEvent& o) const {
    if (op != o.op || is_row() != o.is_row()) return false;
    if (is_row()) return row == o.row;
    return *synthetic == *o.synthetic;
}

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

void TranscriptCardIndex::set_projection(uint64_t row, CardOp op, uint64_t card) {
    if (line_projections_.size() <= row) line_projections_.resize(row + 1, 0);
    line_projections_[row] = ((card + 1) << 1) | (op == CardOp::update ? 1 : 0);
}

std::optional<IndexedLineProjection> TranscriptCardIndex::line_projection(uint64_t row) const {
    if (row >= line_projections_.size() || line_projections_[row] == 0) return std::nullopt;
    uint64_t v = line_projections_[row];
    return IndexedLineProjection{(v & 1) ? CardOp::update : CardOp::create, (v >> 1) - 1};
}

std::optional<uint64_t> TranscriptCardIndex::card_position(const std::string& card_id) const {
    auto it = card_positions_.find(card_id);
    if (it == card_positions_.end()) return std::nullopt;
    return it->second;
}

void TranscriptCardIndex::update_card(uint64_t card, uint64_t row) {
    auto& c = cards_[card];
    c.version = sat_add(c.version, 1);
    c.events.push_back(IndexedCardEvent{CardOp::update, row, nullptr});
    ++event_count_;
    set_projection(row, CardOp::update, card);
}

uint64_t TranscriptCardIndex::create_card(std::string card_id, std::string family,
                                          std::optional<std::string> parent_card_id, uint64_t row,
                                          std::shared_ptr<const Json> synthetic) {
    card_positions_[card_id] = cards_.size();
    return push_card(std::move(card_id), std::move(family), std::move(parent_card_id), row, std::move(synthetic));
}

uint64_t TranscriptCardIndex::push_card(std::string card_id, std::string family,
                                        std::optional<std::string> parent_card_id, uint64_t row,
                                        std::shared_ptr<const Json> synthetic) {
    uint64_t number = cards_.size();
    if (!synthetic) set_projection(row, CardOp::create, number);
    else ++synthetic_count_;
    ++event_count_;
    // The id is held twice: in the card and as the key of its position.
    text_bytes_ += 2 * card_id.size() + family.size() + (parent_card_id ? parent_card_id->size() : 0);
    IndexedTranscriptCard card;
    card.card_id = std::move(card_id);
    card.family = std::move(family);
    card.parent_card_id = std::move(parent_card_id);
    card.version = 1;
    card.events.push_back(IndexedCardEvent{CardOp::create, synthetic ? 0 : row, std::move(synthetic)});
    cards_.push_back(std::move(card));
    return number;
}

void TranscriptCardIndex::upsert_snapshot_card(std::string card_id, std::string family,
                                               std::optional<std::string> parent_card_id, uint64_t row) {
    // One lookup finds the card or makes its place.
    auto [it, added] = card_positions_.try_emplace(card_id, cards_.size());
    if (added) {
        push_card(std::move(card_id), std::move(family), std::move(parent_card_id), row);
        return;
    }
    uint64_t number = it->second;
    auto& c = cards_[number];
    c.family = std::move(family);
    if (parent_card_id) c.parent_card_id = std::move(parent_card_id);
    c.version = sat_add(c.version, 1);
    event_count_ -= c.events.size();
    c.events.clear();
    c.events.push_back(IndexedCardEvent{CardOp::create, row, nullptr});
    ++event_count_;
    set_projection(row, CardOp::update, number);
}

std::string TranscriptCardIndex::ensure_subagent_parent(std::string_view subagent_id, uint64_t row) {
    std::string id = "subagent:";
    id.append(subagent_id);
    if (card_positions_.contains(id)) return id;
    auto synthetic = std::make_shared<const Json>(Json{
        {"role", "subagent_start"},
        {"id", subagent_id},
        {"name", "subagent"},
        {"intent", "earlier in transcript"},
        {"projection_synthetic", true},
        {"order_id", row},
    });
    create_card(id, "subagent", std::nullopt, row, std::move(synthetic));
    return id;
}

void TranscriptCardIndex::apply_record(uint64_t row, const Json& value) {
    if (!value.is_object()) return;
    apply_keys(row, TranscriptRowKeys::from_json(value));
}

void TranscriptCardIndex::apply_keys(uint64_t n, const TranscriptRowKeys& keys) {
    if (!keys.is_object) return;
    auto role_text = clean_keys(keys, {K::role});
    if (!role_text) return;
    std::string role = ascii_lower(std::move(*role_text));
    if (keys.internal) return;
    if (auto vis = clean_keys(keys, {K::visibility}); vis && iequals_ascii(*vis, "internal")) return;

    if (role == "mode" || role == "status" || role == "token_usage") {
        size_t slot = role == "mode" ? 0 : role == "status" ? 1 : 2;
        runtime_state_rows_[slot] = n;
        return;
    }
    auto subagent = [&]() -> std::optional<std::string> {
        auto sid = clean_keys(keys, {K::subagent_id, K::subagentId});
        if (!sid) return std::nullopt;
        return ensure_subagent_parent(*sid, n);
    };
    if (role == "spindle") {
        std::string event = ascii_lower(clean_keys(keys, {K::event, K::type}).value_or(""));
        auto block_id = clean_keys(keys, {K::block_id, K::blockId});
        if (!block_id) {
            for (const auto& t : keys.block_text)
                if ((block_id = clean(t))) break;
        }
        std::string card_id = "spindle:" + (block_id ? *block_id : "line-" + std::to_string(n));
        if (auto pos = card_position(card_id)) {
            update_card(*pos, n);
            return;
        }
        if (event == "agent_block_end") return;
        auto parent = subagent();
        create_card(std::move(card_id), "spindle", std::move(parent), n);
        return;
    }
    if (role == "subagent_start" || role == "subagent_end") {
        auto sid = clean_keys(keys, {K::id, K::subagent_id, K::subagentId});
        if (!sid) return;
        std::string card_id = "subagent:" + *sid;
        if (auto pos = card_position(card_id)) {
            update_card(*pos, n);
            return;
        }
        if (role == "subagent_start") create_card(std::move(card_id), "subagent", std::nullopt, n);
        return;
    }
    auto parent = subagent();
    std::string family = role == "mcp_tool" ? std::string("tool") : role;
    if (auto card_id = clean_keys(keys, {K::card_id, K::cardId})) {
        upsert_snapshot_card(std::move(*card_id), std::move(family), std::move(parent), n);
    } else if (auto item = clean_keys(keys, {K::id, K::item_id, K::itemId})) {
        std::string card_id = family + ":" + *item;
        upsert_snapshot_card(std::move(card_id), std::move(family), std::move(parent), n);
    } else {
        std::string card_id = family + ":line-" + std::to_string(n) + ":" + std::to_string(n);
        create_card(std::move(card_id), std::move(family), std::move(parent), n);
    }
}

std::optional<TranscriptCardEventMetadata> TranscriptCardIndex::event_metadata(uint64_t row) const {
    auto proj = line_projection(row);
    if (!proj || proj->card_index >= cards_.size()) return std::nullopt;
    const auto& c = cards_[proj->card_index];
    return TranscriptCardEventMetadata{c.card_id, c.parent_card_id, proj->op, proj->card_index, c.version};
}

std::optional<IndexedCardRecipe> TranscriptCardIndex::indexed_recipe(uint64_t card) const {
    if (card >= cards_.size()) return std::nullopt;
    const auto& c = cards_[card];
    return IndexedCardRecipe{c.card_id, c.family, c.parent_card_id, c.events, card, c.version};
}

TranscriptCardSelection TranscriptCardIndex::select(uint64_t start, uint64_t window) const {
    TranscriptCardSelection out;
    uint64_t count = cards_.size();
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
    for (uint64_t card = end; card-- > first && taken.size() < window;) {
        // A card taken as the parent of a newer one had its chain walked then.
        if (!taken.insert(card).second) continue;
        for (uint64_t child = card; taken.size() < window;) {
            const auto& parent_id = cards_[child].parent_card_id;
            if (!parent_id) break;
            auto parent = card_positions_.find(*parent_id);
            if (parent == card_positions_.end() || taken.contains(parent->second)) break;
            bool outside = parent->second < first || parent->second >= end;
            if (outside && ancestors == max_ancestors) break;
            if (outside) ++ancestors;
            taken.insert(parent->second);
            child = parent->second;
        }
    }
    out.cards.assign(taken.begin(), taken.end());
    std::sort(out.cards.begin(), out.cards.end());
    for (const auto& r : runtime_state_rows_)
        if (r) out.runtime_state_rows.push_back(*r);
    std::sort(out.runtime_state_rows.begin(), out.runtime_state_rows.end());
    return out;
}

uint64_t TranscriptCardIndex::approx_bytes() const {
    // Per card: the record and a hash node for its position; per event the
    // event and its share of vector slack; a synthetic event its JSON object.
    constexpr uint64_t kPositionNode = 64;
    constexpr uint64_t kSyntheticObject = 512;
    return cards_.capacity() * sizeof(IndexedTranscriptCard) + card_positions_.size() * kPositionNode +
           event_count_ * 2 * sizeof(IndexedCardEvent) + synthetic_count_ * kSyntheticObject + text_bytes_ +
           line_projections_.capacity() * sizeof(uint64_t);
}

bool TranscriptCardIndex::operator==(const TranscriptCardIndex& o) const {
    if (cards_ != o.cards_ || card_positions_ != o.card_positions_ || runtime_state_rows_ != o.runtime_state_rows_)
        return false;
    size_t n = std::max(line_projections_.size(), o.line_projections_.size());
    for (size_t i = 0; i < n; ++i) {
        uint64_t a = i < line_projections_.size() ? line_projections_[i] : 0;
        uint64_t b = i < o.line_projections_.size() ? o.line_projections_[i] : 0;
        if (a != b) return false;
    }
    return true;
}

}  // namespace zel::server
