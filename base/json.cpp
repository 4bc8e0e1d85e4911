/*
 * Parses JSON and MessagePack through nlohmann's SAX interface, so limits act while the tree is
 * being built rather than afterwards. run drives LimitedDom, which passes each event to nlohmann's
 * DOM builder. Before that, it charges the event's estimated memory, checks nesting depth, records
 * repeated keys and copies outermost members as they complete. A refusal sets a flag and returns
 * false, which stops the parse, and run turns the flag into an error message. The remaining
 * functions read values out of a parsed tree, treating wrong types and missing members as nothing.
 */
#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <set>

#include "base/text.hpp"

namespace zel::json {
namespace {

using Json = nlohmann::json;

// These asserts pin the type sizes that `footprint` assumes. On another layout the build stops
// instead of miscounting memory.
static_assert(sizeof(Json) == footprint::slot);
static_assert(sizeof(std::string) == 32 && std::string().capacity() == footprint::inline_text);
static_assert(sizeof(Json::array_t) == 24 && sizeof(Json::object_t) == 48);

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// nlohmann's DOM builder with a depth check and, when asked, a record of
// repeated keys. The parser drives it statically (sax_parse is a template),
// so the methods below hide the base ones.
class LimitedDom : public DomParser {
public:
    // The `true` lets the base builder throw on syntax errors, which run catches and turns into
    // messages.
    LimitedDom(Json& result, const ParseOptions& options)
        : DomParser(result, true), result_(result), options_(options) {}

    bool start_object(std::size_t len) {
        // The object's own cost is charged to its parent before the depth check. A refusal returns
        // false, which ends the parse.
        if (!charge(footprint::object()) || !enter(true)) return false;
        return DomParser::start_object(len);
    }
    bool end_object() {
        // depth_ is still 1 only while the outermost object closes. Its last member is taken here
        // because no later key will trigger it.
        if (depth_ == 1) take_member();
        leave();
        return DomParser::end_object();
    }
    bool start_array(std::size_t len) {
        // array(1) counts the storage header as if one element were coming. Each element later
        // adds its own slot.
        if (!charge(footprint::array(1)) || !enter(false)) return false;
        return DomParser::start_array(len);
    }
    bool end_array() {
        leave();
        return DomParser::end_array();
    }
    bool null() { return charge(footprint::scalar()) && DomParser::null(); }
    bool boolean(bool val) { return charge(footprint::scalar()) && DomParser::boolean(val); }
    bool number_integer(Json::number_integer_t val) {
        return charge(footprint::scalar()) && DomParser::number_integer(val);
    }
    bool number_unsigned(Json::number_unsigned_t val) {
        return charge(footprint::scalar()) && DomParser::number_unsigned(val);
    }
    bool number_float(Json::number_float_t val, const std::string& text) {
        return charge(footprint::scalar()) && DomParser::number_float(val, text);
    }
    bool string(std::string& val) { return charge(footprint::string(val.size())) && DomParser::string(val); }
    bool key(std::string& k) {
        if (!charge_key(footprint::member(k.size()))) return false;
        // A new outermost key means the previous member's value is complete, so that member is
        // copied before this key becomes pending.
        if (depth_ == 1 && options_.top_level_members) {
            take_member();
            pending_ = k;
        }
        // keys_ holds one level per open container, so back() is the innermost. Arrays and
        // untracked objects skip the check.
        if (options_.duplicate_keys && !keys_.empty() && keys_.back().tracked) {
            if (!keys_.back().seen.insert(k).second) note_duplicate(k);
        }
        return DomParser::key(k);
    }

    bool binary(nlohmann::json::binary_t& val) {
        // The flag lets run report this apart from a syntax error, since both end the parse with
        // false.
        if (options_.refuse_binary) {
            binary_refused_ = true;
            return false;
        }
        if (!charge(footprint::string(val.size()))) return false;
        return DomParser::binary(val);
    }

    bool too_deep() const { return too_deep_; }
    bool binary_refused() const { return binary_refused_; }
    bool too_costly() const { return too_costly_; }

private:
    struct Level {
        bool tracked = false;
        std::set<std::string> seen;
    };

    // Counts a value against the memory bound. An array's storage grows by
    // doubling, so each element may hold a second slot.
    bool charge(std::size_t bytes) {
        if (!options_.max_memory) return true;
        // Example: a scalar inside an array costs 16 + 16 = 32 bytes. Inside an object it costs
        // only 16, because its member was already charged at the key.
        if (!arrays_.empty() && arrays_.back()) bytes += footprint::slot;
        return charge_key(bytes);
    }
    // Keys come straight here because they occur only in objects, so the doubling slot never
    // applies. cost_ only grows during a parse.
    bool charge_key(std::size_t bytes) {
        if (!options_.max_memory) return true;
        cost_ += bytes;
        if (cost_ <= options_.max_memory) return true;
        too_costly_ = true;
        return false;
    }

    bool enter(bool object) {
        if (depth_ >= options_.max_depth) {
            too_deep_ = true;
            return false;
        }
        ++depth_;
        // Each vector grows only under its option, and leave pops only non-empty ones, so each
        // keeps one entry per open container.
        if (options_.max_memory) arrays_.push_back(!object);
        if (options_.duplicate_keys) {
            Level level;
            level.tracked = object && (!options_.top_level_duplicates_only || depth_ == 1);
            keys_.push_back(std::move(level));
        }
        return true;
    }
    void leave() {
        if (depth_ > 0) --depth_;
        if (!arrays_.empty()) arrays_.pop_back();
        if (!keys_.empty()) keys_.pop_back();
    }
    // Copies the outermost object's member whose value just ended, before a
    // repeat of its key can overwrite it.
    void take_member() {
        if (!pending_ || !options_.top_level_members) return;
        auto it = result_.find(*pending_);
        // result_ is the root being built, so find sees the value just stored under the pending
        // key.
        if (it != result_.end()) options_.top_level_members->emplace_back(std::move(*pending_), *it);
        pending_.reset();
    }
    void note_duplicate(const std::string& k) {
        auto& out = *options_.duplicate_keys;
        // The linear search keeps one entry per key, so a key sent three times is listed once.
        for (const auto& d : out)
            if (d == k) return;
        out.push_back(k);
    }

    Json& result_;
    const ParseOptions& options_;
    std::optional<std::string> pending_;  // the outermost object's current key
    std::size_t depth_ = 0;
    bool too_deep_ = false;
    bool binary_refused_ = false;
    std::vector<Level> keys_;
    // Whether each open container is an array (kept only under a memory
    // bound), and what was built so far.
    std::vector<bool> arrays_;
    std::size_t cost_ = 0;
    bool too_costly_ = false;
};

template <class Input>
Result<Json> run(Input&& input, nlohmann::detail::input_format_t format, const ParseOptions& options) {
    Json result;
    LimitedDom dom(result, options);
    try {
        bool ok = Json::sax_parse(std::forward<Input>(input), &dom, format, options.strict);
        // The limit flags are checked before `ok` because a refused event also makes sax_parse
        // return false. The flags tell which limit stopped it.
        if (dom.too_deep()) return fail("nesting depth exceeds " + std::to_string(options.max_depth));
        if (dom.binary_refused()) return fail("MessagePack binary and extension values are not supported");
        if (dom.too_costly()) return fail("document exceeds memory limit");
        if (!ok) return fail("malformed input");
    } catch (const Json::exception& e) {
        return fail(clean_message(e.what()));
    }
    return result;
}

}  // namespace

std::string clean_message(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        size_t close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

Result<Json> parse(std::string_view text, const ParseOptions& options) {
    return run(text, nlohmann::detail::input_format_t::json, options);
}

Result<Json> parse_msgpack(std::span<const uint8_t> bytes, const ParseOptions& options) {
    return run(bytes, nlohmann::detail::input_format_t::msgpack, options);
}

std::optional<std::string> usable_text(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string_view trimmed = text::trim_white_space(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<uint64_t> non_negative_integer(const Json& value) {
    // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
    // values.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        int64_t n = value.get<int64_t>();
        if (n >= 0) return static_cast<uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<uint64_t> non_negative_integer(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return non_negative_integer(*it);
}

std::optional<int64_t> signed_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        auto n = value.get<uint64_t>();
        // Example: 2^63 arrives unsigned and is one past the signed range, so it is refused.
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

std::optional<std::string> usable_text(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return usable_text(*it);
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace zel::json
