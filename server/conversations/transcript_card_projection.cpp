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

constexpr std::array<std::string_view, TranscriptRowKeys::key_count> kKeyNames = {
    "role", "internal", "visibility", "event", "type", "block_id", "blockId", "subagent_id", "subagentId",
    "id", "item_id", "itemId", "card_id", "cardId", "block", "order_id",
};

// Reads the keys of one row while the parser validates it; builds nothing.
struct RowKeySax {
    TranscriptRowKeys& out;
    std::string* error;
    int depth = 0;
    K current = TranscriptRowKeys::key_count;  // the top-level key whose value comes next
    bool in_block = false;
    int block_key = -1;

    void scalar_done() {
        if (depth == 1) current = TranscriptRowKeys::key_count;
        if (depth == 2 && in_block) block_key = -1;
    }
    bool null() {
        scalar_done();
        return true;
    }
    bool boolean(bool v) {
        if (depth == 1 && current == TranscriptRowKeys::internal_key) out.internal = v;
        scalar_done();
        return true;
    }
    bool number_integer(int64_t v) {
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
    // Rows are outside input: nesting is bounded as in zel::json::parse.
    bool too_deep() {
        if (depth < static_cast<int>(json::max_depth)) return false;
        if (error) *error = "nesting depth exceeds " + std::to_string(json::max_depth);
        return true;
    }
    bool start_object(std::size_t) {
        if (too_deep()) return false;
        if (depth == 0) out.is_object = true;
        if (depth == 1 && current == TranscriptRowKeys::block_key) in_block = true;
        scalar_done();
        ++depth;
        return true;
    }
    bool end_object() {
        --depth;
        if (depth == 1) in_block = false;
        return true;
    }
    bool start_array(std::size_t) {
        if (too_deep()) return false;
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

// Validates one row and reads its keys without building anything. It only
// ever accepts what nlohmann's parser accepts and reads the same keys; on
// anything it does not handle itself (exponents, escapes in the keys it
// reads, deep nesting, errors) it gives up and the parser decides.
class FastRowScanner {
public:
    FastRowScanner(std::string_view text, TranscriptRowKeys& out)
        : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

    bool run() {
        if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
        skip_ws();
        if (!value(0, K::key_count, false)) return false;
        skip_ws();
        return p_ == end_;
    }

private:
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    static unsigned hexval(char c) {
        return c <= '9' ? unsigned(c - '0') : (c | 0x20) - 'a' + 10u;
    }
    bool u4(unsigned& v) {
        if (end_ - p_ < 4 || !hex(p_[0]) || !hex(p_[1]) || !hex(p_[2]) || !hex(p_[3])) return false;
        v = (hexval(p_[0]) << 12) | (hexval(p_[1]) << 8) | (hexval(p_[2]) << 4) | hexval(p_[3]);
        p_ += 4;
        return true;
    }

    // At the opening quote; leaves the raw content and whether it holds escapes.
    bool string(std::string_view& raw, bool& escaped) {
        const char* start = ++p_;
        escaped = false;
        while (p_ < end_) {
            auto c = static_cast<unsigned char>(*p_);
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++p_;
                continue;
            }
            if (c == '"') {
                raw = std::string_view(start, static_cast<size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                if (++p_ == end_) return false;
                char e = *p_++;
                if (e == 'u') {
                    unsigned v;
                    if (!u4(v)) return false;
                    if (v >= 0xDC00 && v <= 0xDFFF) return false;
                    if (v >= 0xD800 && v <= 0xDBFF) {
                        unsigned lo;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!u4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                    }
                } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                           e != 't') {
                    return false;
                }
                continue;
            }
            if (c < 0x20) return false;
            // Well-formed UTF-8, as the parser demands.
            size_t len;
            unsigned char lo = 0x80, hi = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) len = 2;
            else if (c >= 0xE0 && c <= 0xEF) {
                len = 3;
                if (c == 0xE0) lo = 0xA0;
                if (c == 0xED) hi = 0x9F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                len = 4;
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;
            } else return false;
            if (static_cast<size_t>(end_ - p_) < len) return false;
            auto b1 = static_cast<unsigned char>(p_[1]);
            if (b1 < lo || b1 > hi) return false;
            for (size_t k = 2; k < len; ++k)
                if ((static_cast<unsigned char>(p_[k]) & 0xC0) != 0x80) return false;
            p_ += len;
        }
        return false;
    }

    // A number; `order_id` receives its value when it is a non-negative
    // integer that fits, as the parser would store it.
    bool number(std::optional<uint64_t>* order_id) {
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            if (++p_ == end_) return false;
        }
        const char* digits = p_;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        const char* digits_end = p_;
        bool integer = true;
        if (p_ < end_ && *p_ == '.') {
            integer = false;
            ++p_;
            const char* f = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == f) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;  // may overflow: the parser decides
        if (!order_id) return true;
        if (!integer) {
            order_id->reset();
            return true;
        }
        if (negative) {
            if (digits_end - digits == 1 && *digits == '0') *order_id = 0;
            else order_id->reset();
            return true;
        }
        uint64_t v = 0;
        for (const char* d = digits; d < digits_end; ++d) {
            uint64_t digit = static_cast<uint64_t>(*d - '0');
            if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                order_id->reset();  // too large: a float in the parser
                return true;
            }
            v = v * 10 + digit;
        }
        *order_id = v;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // The character `c`, taken when it is next.
    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    // After a member or an element: a comma and the space around it, taken.
    bool comma() {
        skip_ws();
        if (!take(',')) return false;
        skip_ws();
        return true;
    }

    // One value at `depth`; `key` is the top-level key it belongs to (depth
    // 1), `in_block` tells a value inside the top-level "block" object.
    bool value(int depth, K key, bool in_block, int block_key = -1) {
        if (p_ == end_ || depth >= static_cast<int>(json::max_depth)) return false;
        char c = *p_;
        bool top = depth == 1;
        if (c == '{') {
            ++p_;
            if (depth == 0) out_.is_object = true;
            bool block = top && key == K::block_key;
            skip_ws();
            if (take('}')) return true;
            do {
                if (p_ == end_ || *p_ != '"') return false;
                std::string_view name;
                bool escaped;
                if (!string(name, escaped)) return false;
                K child = K::key_count;
                int child_block = -1;
                if (depth == 0) {
                    if (escaped) return false;
                    child = TranscriptRowKeys::key_of(name);
                    switch (child) {
                        case K::key_count: break;
                        case K::internal_key: out_.internal = false; break;
                        case K::order_id_key: out_.order_id.reset(); break;
                        case K::block_key: out_.block_text = {}; break;
                        default: out_.text[child].reset(); break;
                    }
                } else if (block) {
                    if (escaped) return false;
                    child_block = name == "block_id" ? 0 : name == "blockId" ? 1 : -1;
                    if (child_block >= 0) out_.block_text[child_block].reset();
                }
                skip_ws();
                if (!take(':')) return false;
                skip_ws();
                if (!value(depth + 1, child, block, child_block)) return false;
            } while (comma());
            return take('}');
        }
        if (c == '[') {
            ++p_;
            skip_ws();
            if (take(']')) return true;
            do {
                if (!value(depth + 1, K::key_count, false)) return false;
            } while (comma());
            return take(']');
        }
        if (c == '"') {
            std::string_view raw;
            bool escaped;
            if (!string(raw, escaped)) return false;
            std::optional<std::string>* slot = nullptr;
            if (top && key != K::key_count && key != K::internal_key && key != K::block_key && key != K::order_id_key)
                slot = &out_.text[key];
            else if (depth == 2 && in_block && block_key >= 0)
                slot = &out_.block_text[block_key];
            if (slot) {
                if (escaped) return false;  // the parser unescapes it
                *slot = std::string(raw);
            }
            return true;
        }
        if (c == 't' || c == 'f') {
            bool v = c == 't';
            if (!literal(v ? "true" : "false")) return false;
            if (top && key == K::internal_key) out_.internal = v;
            return true;
        }
        if (c == 'n') return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) return number(top && key == K::order_id_key ? &out_.order_id : nullptr);
        return false;
    }

    const char* p_;
    const char* end_;
    TranscriptRowKeys& out_;
};

}  // namespace

std::string_view card_op_name(CardOp op) { return op == CardOp::create ? "create" : "update"; }

bool IndexedCardEvent::operator==(const IndexedCardEvent& o) const {
    if (op != o.op || is_row() != o.is_row()) return false;
    if (is_row()) return row == o.row;
    return *synthetic == *o.synthetic;
}

// --- row keys ---------------------------------------------------------------

void TranscriptRowKeys::clear() {
    is_object = false;
    for (auto& t : text) t.reset();
    internal = false;
    block_text = {};
    order_id.reset();
}

TranscriptRowKeys::Key TranscriptRowKeys::key_of(std::string_view name) {
    for (size_t i = 0; i < kKeyNames.size(); ++i)
        if (kKeyNames[i] == name) return static_cast<Key>(i);
    return key_count;
}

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

bool TranscriptRowKeys::parse(std::string_view text, TranscriptRowKeys& out, std::string* error, bool fast) {
    out.clear();
    if (fast && FastRowScanner(text, out).run()) return true;
    out.clear();
    RowKeySax sax{out, error};
    return Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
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
    uint64_t number = cards_.size();
    if (!synthetic) set_projection(row, CardOp::create, number);
    else ++synthetic_count_;
    ++event_count_;
    // The id is held twice: in the card and as the key of its position.
    text_bytes_ += 2 * card_id.size() + family.size() + (parent_card_id ? parent_card_id->size() : 0);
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
