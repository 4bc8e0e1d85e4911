/*
 * Groups transcript rows into cards (spindle blocks, subagents, tools and other roles) and
 * records, for each row number, which card it created or updated. Each row's relevant keys are
 * first read into TranscriptRowKeys, either from an already parsed value by from_json or straight
 * from text by a SAX reader in parse. apply_keys then turns those keys into a card id and either
 * creates a card, appends an update event, or replaces a snapshot card's events. The index keeps
 * three structures in step: cards_ in creation order, card_positions_ from id to position, and the
 * packed per-row line_projections_. select and the metadata getters read these back for a window
 * of cards.
 */
#include "server/transcript_card_projection.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace zel::server {
namespace {

using Json = nlohmann::json;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Saturating add that clamps instead of wrapping; for example, a = kMax - 1 and b = 5 gives kMax.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Decodes the well-formed UTF-8 sequence at s[i]; its length, or 0.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
    // Bytes are read as unsigned so comparisons against 0x80 and above work whatever the
    // signedness of char; the caller must pass i < s.size().
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    // lo and hi bound the second byte. They narrow for E0 (overlong 3-byte), ED (surrogates), F0
    // (overlong 4-byte) and F4 (above U+10FFFF); lead bytes C0, C1 and F5 or higher are rejected
    // outright.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // 0x7F >> len keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07. For example, C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t value = b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) value = (value << 6) | (byte(i + k) & 0x3F);
    cp = value;
    return len;
}

// The listed code points match the set Unicode marks as White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Changes ASCII letters only, so bytes of multi-byte UTF-8 sequences pass through untouched.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Returns nullopt for an absent value or one that is only white space; otherwise returns a trimmed
// copy.
std::optional<std::string> clean(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = trim_unicode_white_space(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

using K = TranscriptRowKeys::Key;

// The order of which sets priority: the first key whose text is non-empty after trimming wins, and
// later keys are ignored.
std::optional<std::string> clean_keys(const TranscriptRowKeys& keys, std::initializer_list<K> which) {
    for (K k : which)
        if (auto t = clean(keys.text[k])) return t;
    return std::nullopt;
}

// Position i must name Key i, because key_of casts the index to Key and text is indexed by Key.
constexpr std::array<std::string_view, TranscriptRowKeys::key_count> kKeyNames = {
    "role", "internal", "visibility", "event", "type", "block_id", "blockId", "subagent_id", "subagentId",
    "id", "item_id", "itemId", "card_id", "cardId", "block", "order_id",
};

// Reads the keys of one row while the parser validates it; builds nothing.
struct RowKeySax {
    TranscriptRowKeys& out;
    std::string* error;
    // 0 outside the root value, 1 among the root object's members, 2 inside a value nested in one
    // of them.
    int depth = 0;
    K current = TranscriptRowKeys::key_count;  // the top-level key whose value comes next
    // True only while inside the object given as the top-level "block" value.
    bool in_block = false;
    // 0 for "block_id", 1 for "blockId", -1 for any other key; used to index block_text.
    int block_key = -1;

    // Forgets the pending key once its value is done, so a later value at the same depth is never
    // stored under it.
    void scalar_done() {
        if (depth == 1) current = TranscriptRowKeys::key_count;
        if (depth == 2 && in_block) block_key = -1;
    }
    bool null() {
        scalar_done();
        return true;
    }
    bool boolean(bool v) {
        // Only a boolean sets internal. key() has already reset it to false, so a non-boolean
        // value leaves it false.
        if (depth == 1 && current == TranscriptRowKeys::internal_key) out.internal = v;
        scalar_done();
        return true;
    }
    bool number_integer(int64_t v) {
        // Negative integers are ignored and leave order_id unset; floats never set it.
        if (depth == 1 && current == TranscriptRowKeys::order_id_key && v >= 0) out.order_id = static_cast<uint64_t>(v);
        scalar_done();
        return true;
    }
    bool number_unsigned(uint64_t v) {
        if (depth == 1 && current == TranscriptRowKeys::order_id_key) out.order_id = v;
        scalar_done();
        return true;
    }
    bool number_float(double, const std::string&) {
        scalar_done();
        return true;
    }
    bool string(std::string& v) {
        // Only text keys take strings. internal, block and order_id are held in their own fields.
        if (depth == 1 && current != TranscriptRowKeys::key_count && current != TranscriptRowKeys::internal_key &&
            current != TranscriptRowKeys::block_key && current != TranscriptRowKeys::order_id_key) {
            out.text[current] = std::move(v);
        } else if (depth == 2 && in_block && block_key >= 0) {
            out.block_text[block_key] = std::move(v);
        }
        scalar_done();
        return true;
    }
    bool binary(Json::binary_t&) {
        scalar_done();
        return true;
    }
    bool start_object(std::size_t) {
        // is_object is set only when the root value is an object; apply_keys ignores rows without
        // it.
        if (depth == 0) out.is_object = true;
        // The flag must be set before scalar_done clears current.
        if (depth == 1 && current == TranscriptRowKeys::block_key) in_block = true;
        scalar_done();
        ++depth;
        return true;
    }
    bool end_object() {
        --depth;
        // Returning to depth 1 means a member value's object has closed, which ends any block
        // object.
        if (depth == 1) in_block = false;
        return true;
    }
    bool start_array(std::size_t) {
        scalar_done();
        ++depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool key(std::string& k) {
        if (depth == 1) {
            // Each top-level key resets its field first, so on duplicate keys the last one
            // decides. For example, {"role":"a","role":1} leaves role unset.
            current = TranscriptRowKeys::key_of(k);
            switch (current) {
                case TranscriptRowKeys::key_count: break;
                case TranscriptRowKeys::internal_key: out.internal = false; break;
                case TranscriptRowKeys::order_id_key: out.order_id.reset(); break;
                case TranscriptRowKeys::block_key: out.block_text = {}; break;
                default: out.text[current].reset(); break;
            }
        } else if (depth == 2 && in_block) {
            block_key = k == "block_id" ? 0 : k == "blockId" ? 1 : -1;
            if (block_key >= 0) out.block_text[block_key].reset();
        }
        return true;
    }
    // Strips the bracketed "[json.exception....] " prefix from the message; returning false stops
    // the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error) {
            std::string_view w = ex.what();
            if (w.starts_with("[json.exception.")) {
                size_t close = w.find("] ");
                if (close != std::string_view::npos) w.remove_prefix(close + 2);
            }
            *error = std::string(w);
        }
        return false;
    }
};

}  // namespace

// Returns a view into s, with no copy. ASCII white space is checked directly and other bytes are
// decoded; a malformed sequence stops trimming on that side.
std::string_view trim_unicode_white_space(std::string_view s) {
    char32_t cp;
    size_t begin = 0;
    while (begin < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[begin]);
        if (b < 0x80) {
            if (!((b >= 0x09 && b <= 0x0D) || b == 0x20)) break;
            ++begin;
            continue;
        }
        size_t n = decode_utf8(s, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        unsigned char b = static_cast<unsigned char>(s[end - 1]);
        if (b < 0x80) {
            if (!((b >= 0x09 && b <= 0x0D) || b == 0x20)) break;
            --end;
            continue;
        }
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t n = decode_utf8(s, start, cp);
        // The decoded length must equal the span walked back, so a stray continuation byte is
        // never trimmed as part of another character.
        if (n != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view card_op_name(CardOp op) { return op == CardOp::create ? "create" : "update"; }

bool IndexedCardEvent::operator==(const IndexedCardEvent& o) const {
    // Row events compare by row number; other events compare by the JSON the synthetic pointers
    // refer to, not by the pointers.
    if (op != o.op || is_row() != o.is_row()) return false;
    if (is_row()) return row == o.row;
    return *synthetic == *o.synthetic;
}

// --- row keys ---------------------------------------------------------------

void TranscriptRowKeys::clear() {
    // Lets parse reuse one object without carrying over values from a previous row.
    is_object = false;
    for (auto& t : text) t.reset();
    internal = false;
    block_text = {};
    order_id.reset();
}

// Linear search; an unknown name gives key_count, which callers treat as an untracked key.
TranscriptRowKeys::Key TranscriptRowKeys::key_of(std::string_view name) {
    for (size_t i = 0; i < kKeyNames.size(); ++i)
        if (kKeyNames[i] == name) return static_cast<Key>(i);
    return key_count;
}

// Applies the same type rules as the SAX reader to a parsed value: strings only for text keys, a
// boolean for internal, strings inside block, and a non-negative integer for order_id.
TranscriptRowKeys TranscriptRowKeys::from_json(const Json& row) {
    TranscriptRowKeys out;
    if (!row.is_object()) return out;
    out.is_object = true;
    for (size_t i = 0; i < kKeyNames.size(); ++i) {
        auto k = static_cast<Key>(i);
        if (k == internal_key || k == block_key || k == order_id_key) continue;
        auto it = row.find(kKeyNames[i]);
        if (it != row.end() && it->is_string()) out.text[i] = it->get_ref<const std::string&>();
    }
    if (auto it = row.find("internal"); it != row.end() && it->is_boolean()) out.internal = it->get<bool>();
    if (auto it = row.find("block"); it != row.end() && it->is_object()) {
        if (auto b = it->find("block_id"); b != it->end() && b->is_string()) out.block_text[0] = b->get<std::string>();
        if (auto b = it->find("blockId"); b != it->end() && b->is_string()) out.block_text[1] = b->get<std::string>();
    }
    if (auto it = row.find("order_id"); it != row.end()) {
        if (it->is_number_unsigned()) out.order_id = it->get<uint64_t>();
        else if (it->is_number_integer() && it->get<int64_t>() >= 0) out.order_id = static_cast<uint64_t>(it->get<int64_t>());
    }
    return out;
}

// Clears out first. Returns false on a leading byte order mark or a parse error, writing the
// message to *error when it is non-null.
bool TranscriptRowKeys::parse(std::string_view text, TranscriptRowKeys& out, std::string* error) {
    out.clear();
    RowKeySax sax{out, error};
    // A byte order mark is no JSON; the parser would skip it silently.
    if (text.starts_with("\xEF\xBB\xBF")) {
        if (error) *error = "unexpected byte order mark";
        return false;
    }
    // With strict set to true, content after the first value is an error.
    return Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
}

// The JSON counterpart of clean_keys: returns the first listed key whose string is non-empty after
// trimming.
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

// Works on its own copy of the row and returns it; a non-object comes back unchanged. The scope is
// always "durable".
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
    // Packs the row's projection as ((card + 1) << 1) | update bit, so 0 means none. For example,
    // card 3 updated gives 9. Rows skipped by resize read as 0.
    line_projections_[row] = ((card + 1) << 1) | (op == CardOp::update ? 1 : 0);
}

std::optional<IndexedLineProjection> TranscriptCardIndex::line_projection(uint64_t row) const {
    if (row >= line_projections_.size() || line_projections_[row] == 0) return std::nullopt;
    uint64_t v = line_projections_[row];
    // Unpacks it: 9 & 1 means update, and (9 >> 1) - 1 = 3 is the card.
    return IndexedLineProjection{(v & 1) ? CardOp::update : CardOp::create, (v >> 1) - 1};
}

std::optional<uint64_t> TranscriptCardIndex::card_position(const std::string& card_id) const {
    auto it = card_positions_.find(card_id);
    if (it == card_positions_.end()) return std::nullopt;
    return it->second;
}

void TranscriptCardIndex::update_card(uint64_t card, uint64_t row) {
    // Requires card < cards_.size(). The version grows by one without wrapping, and the row is
    // recorded as an update.
    auto& c = cards_[card];
    c.version = sat_add(c.version, 1);
    c.events.push_back(IndexedCardEvent{CardOp::update, row, nullptr});
    set_projection(row, CardOp::update, card);
}

uint64_t TranscriptCardIndex::create_card(std::string card_id, std::string family,
                                          std::optional<std::string> parent_card_id, uint64_t row,
                                          std::shared_ptr<const Json> synthetic) {
    // Cards are numbered by creation order. If the id already exists, its card_positions_ entry is
    // overwritten.
    uint64_t number = cards_.size();
    // A synthetic card stands for a row that does not exist, so it projects no row and stores 0 as
    // its event row.
    if (!synthetic) set_projection(row, CardOp::create, number);
    card_positions_[card_id] = number;
    IndexedTranscriptCard card;
    card.card_id = std::move(card_id);
    card.family = std::move(family);
    card.parent_card_id = std::move(parent_card_id);
    card.version = 1;
    card.events.push_back(IndexedCardEvent{CardOp::create, synthetic ? 0 : row, std::move(synthetic)});
    cards_.push_back(std::move(card));
    return number;
}

// Snapshot cards keep only their latest row: an existing card's events are replaced by one create
// event for this row, its version rises, and the row is projected as an update. The parent changes
// only when a new one is given.
void TranscriptCardIndex::upsert_snapshot_card(std::string card_id, std::string family,
                                               std::optional<std::string> parent_card_id, uint64_t row) {
    auto it = card_positions_.find(card_id);
    if (it == card_positions_.end()) {
        create_card(std::move(card_id), std::move(family), std::move(parent_card_id), row);
        return;
    }
    uint64_t number = it->second;
    auto& c = cards_[number];
    c.family = std::move(family);
    if (parent_card_id) c.parent_card_id = std::move(parent_card_id);
    c.version = sat_add(c.version, 1);
    c.events.clear();
    c.events.push_back(IndexedCardEvent{CardOp::create, row, nullptr});
    set_projection(row, CardOp::update, number);
}

// Returns "subagent:<id>" and, when no such card exists yet, creates one from a synthetic
// subagent_start record ordered at this row.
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
    // Rows with no role, or marked internal by flag or by visibility, are dropped and leave the
    // row unprojected.
    if (!keys.is_object) return;
    auto role_text = clean_keys(keys, {K::role});
    if (!role_text) return;
    std::string role = ascii_lower(std::move(*role_text));
    if (keys.internal) return;
    if (auto vis = clean_keys(keys, {K::visibility}); vis && iequals_ascii(*vis, "internal")) return;

    if (role == "mode" || role == "status" || role == "token_usage") {
        size_t slot = role == "mode" ? 0 : role == "status" ? 1 : 2;
        // Only the latest row of each of mode, status and token_usage is kept; these rows never
        // become cards.
        runtime_state_rows_[slot] = n;
        return;
    }
    // The parent card is only created when the lambda runs; spindle rows call it only when
    // creating a new card.
    auto subagent = [&]() -> std::optional<std::string> {
        auto sid = clean_keys(keys, {K::subagent_id, K::subagentId});
        if (!sid) return std::nullopt;
        return ensure_subagent_parent(*sid, n);
    };
    if (role == "spindle") {
        std::string event = ascii_lower(clean_keys(keys, {K::event, K::type}).value_or(""));
        auto block_id = clean_keys(keys, {K::block_id, K::blockId});
        // The block id comes from the top-level keys first, then from block.block_id, then from
        // block.blockId.
        if (!block_id) {
            for (const auto& t : keys.block_text)
                if ((block_id = clean(t))) break;
        }
        // Without a block id the card is unique to this row, for example "spindle:line-7".
        std::string card_id = "spindle:" + (block_id ? *block_id : "line-" + std::to_string(n));
        if (auto pos = card_position(card_id)) {
            update_card(*pos, n);
            return;
        }
        // A block end with no known card creates nothing.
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
        // A subagent_end for an unknown id is dropped; subagent cards have no parent.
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
        // Rows with no id get a card of their own; for example, role "note" at row 12 gives
        // "note:line-12:12".
        std::string card_id = family + ":line-" + std::to_string(n) + ":" + std::to_string(n);
        create_card(std::move(card_id), std::move(family), std::move(parent), n);
    }
}

std::optional<TranscriptCardEventMetadata> TranscriptCardIndex::event_metadata(uint64_t row) const {
    auto proj = line_projection(row);
    // The bounds check guards against a projection that points past cards_.
    if (!proj || proj->card_index >= cards_.size()) return std::nullopt;
    const auto& c = cards_[proj->card_index];
    return TranscriptCardEventMetadata{c.card_id, c.parent_card_id, proj->op, proj->card_index, c.version};
}

std::optional<IndexedCardRecipe> TranscriptCardIndex::indexed_recipe(uint64_t card) const {
    if (card >= cards_.size()) return std::nullopt;
    const auto& c = cards_[card];
    return IndexedCardRecipe{c.card_id, c.family, c.parent_card_id, c.events, card, c.version};
}

// Takes cards [start, start + window) after clamping, then adds parents, and their parents, until
// nothing new appears. Parent ids with no card are skipped. The loop ends because the selection
// only grows within cards_.
TranscriptCardSelection TranscriptCardIndex::select(uint64_t start, uint64_t window) const {
    TranscriptCardSelection out;
    uint64_t count = cards_.size();
    uint64_t first = std::min(start, count);
    uint64_t end = std::min(count, sat_add(first, window));
    std::set<uint64_t> selection;
    for (uint64_t i = first; i < end; ++i) selection.insert(i);
    std::set<uint64_t> ancestors;
    for (;;) {
        std::vector<uint64_t> added;
        for (uint64_t card : selection) {
            const auto& parent = cards_[card].parent_card_id;
            if (!parent) continue;
            auto it = card_positions_.find(*parent);
            if (it == card_positions_.end()) continue;
            ancestors.insert(it->second);
            if (!selection.contains(it->second)) added.push_back(it->second);
        }
        if (added.empty()) break;
        selection.insert(added.begin(), added.end());
    }
    // std::set iterates in ascending order, so the lowest-numbered non-ancestor is dropped first.
    // Ancestors are never dropped, so the result can exceed window. For example, with window 2,
    // cards 8 and 9, and 9's parent 2: {2, 8, 9} becomes {2, 9}.
    while (selection.size() > window) {
        auto victim = std::find_if(selection.begin(), selection.end(), [&](uint64_t c) { return !ancestors.contains(c); });
        if (victim == selection.end()) break;
        selection.erase(victim);
    }
    out.cards.assign(selection.begin(), selection.end());
    for (const auto& r : runtime_state_rows_)
        if (r) out.runtime_state_rows.push_back(*r);
    std::sort(out.runtime_state_rows.begin(), out.runtime_state_rows.end());
    return out;
}

bool TranscriptCardIndex::operator==(const TranscriptCardIndex& o) const {
    if (cards_ != o.cards_ || card_positions_ != o.card_positions_ || runtime_state_rows_ != o.runtime_state_rows_)
        return false;
    // Missing entries count as 0, so indexes whose projection vectors differ only in trailing
    // zeros compare equal.
    size_t n = std::max(line_projections_.size(), o.line_projections_.size());
    for (size_t i = 0; i < n; ++i) {
        uint64_t a = i < line_projections_.size() ? line_projections_[i] : 0;
        uint64_t b = i < o.line_projections_.size() ? o.line_projections_[i] : 0;
        if (a != b) return false;
    }
    return true;
}

}  // namespace zel::server
