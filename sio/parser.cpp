/*
 * Turns Socket.IO packets into Engine.IO messages and back, in two wire formats. The JSON text
 * form writes a type digit, an optional attachment count, the namespace, the id and a JSON
 * payload, with binary values moved into separate binary messages that placeholders refer to. The
 * MessagePack form writes one map per packet. Both decoders build values through DomBuilder, a SAX
 * handler that bounds nesting, notes keys repeated inside object arguments of the data array, and
 * maps MessagePack extensions. JsonDecoder holds a packet across messages until all its
 * attachments arrive, then substitutes them through Reconstructor; MsgpackDecoder decodes each
 * binary message on its own.
 */
#include "sio/parser.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

namespace zel::sio {
namespace {

using value_t = Json::value_t;

// Most attachments one JSON-parser packet may announce.
constexpr uint64_t kMaxAttachments = 10;

// Names that valid_payload refuses as a JSON-parser event's first argument; is_reserved_event
// checks them with a linear scan.
constexpr std::array<std::string_view, 6> kReservedEvents = {
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener",
};

// Selects the kinds whose binary values encode_json moves out into attachments; no other kind is
// ever given an attachment count.
bool is_event_or_ack(PacketKind k) {
    return k == PacketKind::event || k == PacketKind::ack || k == PacketKind::binary_event ||
           k == PacketKind::binary_ack;
}

// Maps the attachment-bearing variants to their base kind, e.g. binary_event (5) to event (2) and
// binary_ack (6) to ack (3); other kinds pass through. Both encoders apply it, so the encoder, not
// the caller, decides the kind on the wire.
PacketKind plain_kind(PacketKind k) {
    if (k == PacketKind::binary_event) return PacketKind::event;
    if (k == PacketKind::binary_ack) return PacketKind::ack;
    return k;
}

// notepack writes JavaScript's `undefined` as fixext1 type 0 holding 0x00; the
// MessagePack reader hands it to us as a one-byte binary with subtype 0.
bool is_undefined_marker(const Json& j) {
    if (!j.is_binary()) return false;
    const auto& b = j.get_binary();
    // Subtype 0 holding exactly one zero byte is the shape DomBuilder::binary keeps for the
    // marker; a browser ArrayBuffer with subtype 0 is stored without a subtype, so it never
    // matches.
    return b.has_subtype() && b.subtype() == 0 && b.size() == 1 && b[0] == 0;
}

// ---------------------------------------------------------------------------
// Building values from the SAX events of the JSON and MessagePack readers,
// with a bound on nesting, the MessagePack extension conventions applied, and
// notes on keys repeated in the packet's arguments.

// Where a document keeps the packet's data array, whose object elements are
// watched for repeated keys.
enum class ArgsAt {
    root,         // JSON parser: the document is the data
    data_member,  // MessagePack parser: the document is the packet map
};

// SAX handler for nlohmann's sax_parse. stack_ holds pointers to the open containers, put places
// each finished value into the innermost one (or the root), and element_ is the object slot the
// last key created. A callback that returns false stops the parse.
class DomBuilder {
public:
    // The builder writes into root and appends to repeated through references, so both must
    // outlive the parse; it does not clear repeated at the start.
    DomBuilder(Json& root, ArgsAt args_at, std::vector<RepeatedKeys>& repeated)
        : root_(root), args_at_(args_at), repeated_(repeated) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }

    bool binary(Json::binary_t& v) {
        // Without a subtype the value is a MessagePack bin and stays plain bytes; the cast to the
        // underlying vector lets the bytes be moved rather than copied.
        if (!v.has_subtype()) return put(Json::binary(std::move(static_cast<Json::binary_t::container_type&>(v))));
        const auto subtype = v.subtype();
        auto& bytes = static_cast<Json::binary_t::container_type&>(v);
        if (subtype == 0) {
            if (bytes.size() == 1 && bytes[0] == 0) {
                // `undefined`: resolved once the whole value is known.
                ++undefined_markers_;
                return put(Json::binary(std::move(bytes), 0));
            }
            // An ArrayBuffer from a browser: plain bytes for us (and written
            // back as bin, which every peer reads as bytes).
            return put(Json::binary(std::move(bytes)));
        }
        // Other extension types arrive as [type, bytes], as in the peers.
        Json pair = Json::array();
        pair.get_ref<Json::array_t&>().reserve(2);
        // The subtype byte is read as signed, so ext type 0xff, for example, becomes -1 in the
        // pair.
        pair.push_back(static_cast<Json::number_integer_t>(static_cast<int8_t>(subtype)));
        pair.push_back(Json::binary(std::move(bytes)));
        return put(std::move(pair));
    }

    bool start_object(std::size_t) { return open(value_t::object); }
    bool key(Json::string_t& k) {
        Json* top = stack_.back();
        // Depth 1 means a key of the packet map itself, so at_data_key_ tells open whether the
        // array that follows is the data array.
        if (args_at_ == ArgsAt::data_member && stack_.size() == 1) {
            at_data_key_ = k == "data";
            // A later "data" replaces the earlier one, and its notes with it.
            if (at_data_key_) repeated_.clear();
        }
        // try_emplace leaves an existing member in place, so element_ points at its old slot and
        // the next value overwrites it: {"a":1,"a":2} becomes {"a":2}, with "a" noted once.
        auto [it, inserted] = top->get_ref<Json::object_t&>().try_emplace(std::move(k));
        // The reader keeps the last value of a repeated key, as the peers do.
        if (!inserted && top == watched_) note_repeat(it->first);
        element_ = &it->second;
        return true;
    }
    bool end_object() {
        // Closing the watched argument stops repeat tracking until the next object element of the
        // data array opens.
        if (stack_.back() == watched_) watched_ = nullptr;
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(value_t::array); }
    bool end_array() {
        // After the data array closes, objects opened elsewhere are no longer treated as
        // arguments.
        if (stack_.back() == args_) args_ = nullptr;
        stack_.pop_back();
        return true;
    }
    // Returning false makes sax_parse return false, which the callers turn into a failure.
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

    std::size_t undefined_markers() const { return undefined_markers_; }

private:
    // Returns where the value now lives, so open can push it onto the stack. In an array the value
    // is appended; in an object it fills the slot that key reserved.
    Json* put(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& arr = top.get_ref<Json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *element_ = std::move(v);
        return element_;
    }
    bool open(value_t type) {
        // At most max_nesting containers may be open at once; in MessagePack mode the packet map
        // counts as one of them.
        if (stack_.size() >= max_nesting) return false;
        // For the JSON parser the data array is the root array. For MessagePack it is an array
        // opened directly in the packet map right after the key "data".
        const bool is_args = type == value_t::array &&
                             (args_at_ == ArgsAt::root ? stack_.empty() : stack_.size() == 1 && at_data_key_);
        // An argument is an object whose direct parent is the data array; objects nested deeper
        // are not watched.
        const bool is_arg = type == value_t::object && !stack_.empty() && stack_.back() == args_;
        Json* made = put(Json(type));
        if (is_args) args_ = made;
        if (is_arg) {
            // Containers stay where they are while they are open: only the
            // innermost one grows.
            watched_ = made;
            // The new object was just appended, so its index is the array size minus one; for
            // ["ev", {…}] the watched index is 1.
            watched_index_ = args_->get_ref<const Json::array_t&>().size() - 1;
            // Noted keys are kept per argument object.
            noted_.clear();
        }
        stack_.push_back(made);
        return true;
    }
    void note_repeat(const std::string& key) {
        // noted_ holds each key once, so a key seen three times yields a single entry.
        if (!noted_.insert(key).second) return;
        // Arguments are visited in index order, so only the last entry can belong to the current
        // object; a new entry starts when the index changes.
        if (repeated_.empty() || repeated_.back().index != watched_index_) repeated_.push_back({watched_index_, {}});
        repeated_.back().keys.push_back(key);
    }

    Json& root_;
    ArgsAt args_at_;
    std::vector<RepeatedKeys>& repeated_;
    std::vector<Json*> stack_;
    // Points into a node of the object's map, which stays in place while other members are added.
    Json* element_ = nullptr;
    std::size_t undefined_markers_ = 0;
    // True only between the packet map's key "data" and the next top-level key.
    bool at_data_key_ = false;
    Json* args_ = nullptr;     // the data array while it is open
    Json* watched_ = nullptr;  // an object element of it while that is open
    // Index in the data array of watched_, recorded in each RepeatedKeys entry.
    std::size_t watched_index_ = 0;
    std::set<std::string, std::less<>> noted_;  // keys of `watched_` already noted
};

// Drops `undefined` where it stands: object members disappear and array
// elements become null, as the JSON parser's peers would have sent them.
void drop_undefined(Json& j) {
    // Walks the whole value; decode_msgpack calls it only when undefined markers were seen.
    if (j.is_array()) {
        for (auto& e : j.get_ref<Json::array_t&>()) {
            if (is_undefined_marker(e)) e = nullptr;
            else drop_undefined(e);
        }
    } else if (j.is_object()) {
        auto& obj = j.get_ref<Json::object_t&>();
        for (auto it = obj.begin(); it != obj.end();) {
            if (is_undefined_marker(it->second)) {
                // erase returns the next iterator, so the loop advances without ++it after a
                // removal.
                it = obj.erase(it);
            } else {
                drop_undefined(it->second);
                ++it;
            }
        }
    }
}

// JSON text yields no binary values, so the builder's undefined handling never triggers here; it
// adds the nesting bound and the repeated-key notes.
Result<Json> parse_json_text(std::string_view text, std::vector<RepeatedKeys>& repeated) {
    Json root;
    DomBuilder builder(root, ArgsAt::root, repeated);
    try {
        // Exceptions from the reader are caught too and become failures that carry the reader's
        // message.
        if (!Json::sax_parse(text, &builder)) return fail("invalid JSON");
    } catch (const std::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
    return root;
}

// ---------------------------------------------------------------------------
// JSON text parser: encoding.

bool contains_binary(const Json& j) {
    // Depth-first search that stops at the first binary value.
    switch (j.type()) {
        case value_t::binary:
            return true;
        case value_t::array:
            for (const auto& e : j.get_ref<const Json::array_t&>())
                if (contains_binary(e)) return true;
            return false;
        case value_t::object:
            for (const auto& [k, v] : j.get_ref<const Json::object_t&>())
                if (contains_binary(v)) return true;
            return false;
        default:
            return false;
    }
}

// A copy of `j` with every binary value replaced, depth-first, by a
// placeholder; the bytes go to `attachments` in the same order.
Json with_placeholders(const Json& j, std::vector<WireMessage>& attachments, uint64_t& count) {
    // count numbers placeholders in visiting order, depth-first and in key order within objects:
    // for ["ev", bytesA, {"x": bytesB}], A gets num 0 and B gets num 1, and attachments receives A
    // then B.
    switch (j.type()) {
        case value_t::binary: {
            const auto& b = j.get_binary();
            // Each attachment is a binary WireMessage holding the raw bytes.
            attachments.push_back(WireMessage{true, std::string(b.begin(), b.end())});
            Json placeholder = Json::object();
            auto& obj = placeholder.get_ref<Json::object_t&>();
            obj.emplace("_placeholder", true);
            obj.emplace("num", count++);
            return placeholder;
        }
        case value_t::array: {
            Json out = Json::array();
            auto& arr = out.get_ref<Json::array_t&>();
            const auto& src = j.get_ref<const Json::array_t&>();
            arr.reserve(src.size());
            for (const auto& e : src) arr.push_back(with_placeholders(e, attachments, count));
            return out;
        }
        case value_t::object: {
            Json out = Json::object();
            auto& obj = out.get_ref<Json::object_t&>();
            // The source map is already sorted, so each key belongs at the end and emplace_hint
            // inserts it without a search.
            for (const auto& [k, v] : j.get_ref<const Json::object_t&>())
                obj.emplace_hint(obj.end(), k, with_placeholders(v, attachments, count));
            return out;
        }
        default:
            return j;
    }
}

void append_uint(std::string& out, uint64_t v) {
    // 24 bytes exceed the 20 digits of the largest uint64_t, so to_chars always has room here.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

void append_json(std::string& out, const Json& j) {
    // The serializer behind Json::dump, writing straight into `out`.
    nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                         Json::error_handler_t::replace);
    // Compact output with no pretty-printing and non-ASCII left as UTF-8; invalid UTF-8 is
    // replaced because of the handler passed above.
    s.dump(j, false, false, 0);
}

std::vector<WireMessage> encode_json(const Packet& packet) {
    // out[0] is the text message and attachments are appended after it, so placeholder num k
    // refers to out[k+1].
    std::vector<WireMessage> out(1);
    PacketKind type = plain_kind(packet.type);
    // A null data counts as absent, so no payload is written.
    const Json* data = packet.data && !packet.data->is_null() ? &*packet.data : nullptr;
    Json replaced;
    uint64_t attachments = 0;
    // The kind is raised to BINARY_EVENT or BINARY_ACK only when binary values exist; otherwise a
    // caller's binary_event goes out as event, because plain_kind already ran.
    if (data && is_event_or_ack(type) && contains_binary(*data)) {
        replaced = with_placeholders(*data, out, attachments);
        data = &replaced;
        type = type == PacketKind::event ? PacketKind::binary_event : PacketKind::binary_ack;
    }

    std::string& text = out.front().data;
    text.reserve(8 + packet.nsp.size() + (data ? 64 : 0));
    // Worked example: an EVENT in "/chat" with id 7 and data ["ev", bytes] gives
    // "51-/chat,7[\"ev\",{\"_placeholder\":true,\"num\":0}]" followed by one binary message.
    text.push_back(static_cast<char>('0' + static_cast<int>(type)));
    if (attachments > 0) {
        append_uint(text, attachments);
        text.push_back('-');
    }
    // The default namespace "/" is left implicit; any other namespace is followed by a comma
    // before the id.
    if (!packet.nsp.empty() && packet.nsp != "/") {
        text += packet.nsp;
        text.push_back(',');
    }
    if (packet.id) append_uint(text, *packet.id);
    if (data) append_json(text, *data);
    return out;
}

// ---------------------------------------------------------------------------
// JSON text parser: decoding.

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Payload rules per kind for the JSON parser. DISCONNECT takes no payload, so any payload rejects
// it. An event needs a non-empty array whose first element is a number or a name that is not
// reserved.
bool valid_payload(PacketKind type, const Json& payload) {
    switch (type) {
        case PacketKind::connect:
            return payload.is_object();
        case PacketKind::disconnect:
            return false;
        case PacketKind::connect_error:
            return payload.is_string() || payload.is_object();
        case PacketKind::event:
        case PacketKind::binary_event: {
            if (!payload.is_array() || payload.empty()) return false;
            const Json& name = payload.front();
            return name.is_number() || (name.is_string() && !is_reserved_event(name.get_ref<const std::string&>()));
        }
        case PacketKind::ack:
        case PacketKind::binary_ack:
            return payload.is_array();
    }
    // Reached only for a kind value outside the enum's cases.
    return false;
}

struct TextPacket {
    Packet packet;
    uint64_t attachments = 0;
};

// Example: "2/chat,12[\"a\"]" yields an event in namespace "/chat" with id 12 and data ["a"]; "0"
// alone yields a CONNECT in "/" with no data.
Result<TextPacket> decode_text(std::string_view s) {
    if (s.empty()) return fail("empty packet");
    // The digits 0 to 6 cover every PacketKind.
    if (s[0] < '0' || s[0] > '6') return fail("unknown packet type");
    TextPacket out;
    Packet& p = out.packet;
    p.type = static_cast<PacketKind>(s[0] - '0');
    std::size_t i = 1;

    if (p.type == PacketKind::binary_event || p.type == PacketKind::binary_ack) {
        const std::size_t dash = s.find('-', i);
        // The count has one or two digits before a dash: "52-" gives 2, while "5-" and "5123-"
        // fail.
        if (dash == std::string_view::npos || dash == i || dash - i > 2) return fail("illegal attachments");
        uint64_t n = 0;
        for (; i < dash; ++i) {
            if (!is_digit(s[i])) return fail("illegal attachments");
            n = n * 10 + static_cast<uint64_t>(s[i] - '0');
        }
        // The count must also lie between 1 and kMaxAttachments, so "50-" and "511-" fail.
        if (n < 1 || n > kMaxAttachments) return fail("illegal attachments");
        out.attachments = n;
        i = dash + 1;
    }

    // A namespace starts with '/' and runs to the first comma; without a comma the rest of the
    // message is the namespace, as in "0/admin".
    if (i < s.size() && s[i] == '/') {
        const std::size_t comma = s.find(',', i);
        if (comma == std::string_view::npos) {
            p.nsp.assign(s.substr(i));
            i = s.size();
        } else {
            p.nsp.assign(s.substr(i, comma - i));
            i = comma + 1;
        }
    }

    if (i < s.size() && is_digit(s[i])) {
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        uint64_t id = 0;
        // The digit run may be of any length; from_chars reports a value above uint64_t's range
        // instead of wrapping it.
        auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + i, id);
        if (ec != std::errc()) return fail("packet id out of range");
        p.id = id;
    }

    // Whatever follows the id is the JSON payload, and the builder writes repeated-key notes
    // straight into the packet.
    if (i < s.size()) {
        auto payload = parse_json_text(s.substr(i), p.repeated_keys);
        if (!payload) return fail(std::move(payload.error()).context("invalid payload"));
        if (!valid_payload(p.type, *payload)) return fail("invalid payload");
        p.data = std::move(*payload);
    } else if (p.type != PacketKind::connect && p.type != PacketKind::disconnect) {
        return fail("missing payload");
    }
    return out;
}

// Replaces placeholder objects in a decoded payload with the attachment bytes, moving them out of
// buffers; placed_ records, for each buffer index, the value its bytes were moved into.
class Reconstructor {
public:
    explicit Reconstructor(std::vector<Json::binary_t>& buffers)
        : buffers_(buffers), placed_(buffers.size(), nullptr) {}

    Result<void> run(Json& j) {
        if (j.is_array()) {
            for (auto& e : j.get_ref<Json::array_t&>())
                if (auto r = run(e); !r) return r;
        } else if (j.is_object()) {
            auto& obj = j.get_ref<Json::object_t&>();
            // Only an object whose "_placeholder" is the boolean true counts; anything else is
            // walked as an ordinary object.
            if (auto it = obj.find("_placeholder"); it != obj.end() && it->second.is_boolean() &&
                                                    it->second.get<bool>()) {
                return substitute(j);
            }
            for (auto& [k, v] : obj)
                if (auto r = run(v); !r) return r;
        }
        return {};
    }

private:
    Result<void> substitute(Json& j) {
        const auto& obj = j.get_ref<const Json::object_t&>();
        const auto it = obj.find("num");
        // num may be unsigned, signed or a float: 1 and 1.0 both select buffer 1, while -1, 1.5
        // and NaN fail.
        if (it == obj.end() || !it->second.is_number()) return fail("illegal attachments");
        const Json& num = it->second;
        std::size_t index = 0;
        if (num.is_number_unsigned()) {
            index = num.get<uint64_t>();
        } else if (num.is_number_integer()) {
            const int64_t v = num.get<int64_t>();
            if (v < 0) return fail("illegal attachments");
            index = static_cast<std::size_t>(v);
        } else {
            const double v = num.get<double>();
            // The bounds test runs before the cast, so an out-of-range double is never converted.
            if (!(v >= 0) || v >= static_cast<double>(buffers_.size()) || v != std::floor(v))
                return fail("illegal attachments");
            index = static_cast<std::size_t>(v);
        }
        if (index >= buffers_.size()) return fail("illegal attachments");
        // The placed_ pointers stay valid because substitution only assigns into existing elements
        // and never inserts, so no container moves.
        if (placed_[index]) {
            // Referenced twice: the first use took the buffer, copy from there.
            j = Json(*placed_[index]);
        } else {
            j = Json::binary(std::move(static_cast<Json::binary_t::container_type&>(buffers_[index])));
            placed_[index] = &j;
        }
        return {};
    }

    std::vector<Json::binary_t>& buffers_;
    std::vector<const Json*> placed_;
};

class JsonDecoder final : public Decoder {
public:
    // A packet with attachments arrives as one text message followed by exactly expected_ binary
    // ones; each call returns a finished packet, nothing yet, or an error.
    Result<std::optional<Packet>> feed(const WireMessage& message) override {
        if (message.binary) {
            if (!pending_) return fail("binary message without a packet awaiting attachments");
            // Buffers are kept in arrival order, which is the order that num refers to.
            buffers_.emplace_back(Json::binary_t::container_type(message.data.begin(), message.data.end()));
            if (buffers_.size() < expected_) return std::optional<Packet>{};
            return finish();
        }
        if (pending_) {
            // The pending packet is dropped before failing, so the decoder is empty again.
            reset();
            return fail("text message while attachments are awaited");
        }
        auto decoded = decode_text(message.data);
        if (!decoded) return fail(std::move(decoded.error()));
        // A packet without attachments is complete at once.
        if (decoded->attachments == 0) return std::optional<Packet>{std::move(decoded->packet)};
        pending_ = std::move(decoded->packet);
        expected_ = decoded->attachments;
        buffers_.reserve(expected_);
        return std::optional<Packet>{};
    }

private:
    // data is present because decode_text requires a payload for the binary kinds. reset runs
    // before the result is checked, so a failed reconstruction also leaves the decoder ready for a
    // new packet; the delivered kind is the plain EVENT or ACK.
    Result<std::optional<Packet>> finish() {
        Packet packet = std::move(*pending_);
        Reconstructor rec(buffers_);
        auto r = rec.run(*packet.data);
        reset();
        if (!r) return fail(std::move(r.error()));
        packet.type = plain_kind(packet.type);
        return std::optional<Packet>{std::move(packet)};
    }
    void reset() {
        pending_.reset();
        expected_ = 0;
        buffers_.clear();
    }

    // Set only between a BINARY_EVENT or BINARY_ACK header and its last attachment.
    std::optional<Packet> pending_;
    uint64_t expected_ = 0;
    std::vector<Json::binary_t> buffers_;
};

// ---------------------------------------------------------------------------
// MessagePack parser.

void append_msgpack_str(std::string& out, std::string_view s) {
    const std::size_t n = s.size();
    // Picks the smallest MessagePack string header (fixstr, str8, str16 or str32) and writes the
    // length big-endian; "nsp", for example, becomes 0xa3 followed by its three bytes.
    if (n <= 31) {
        out.push_back(static_cast<char>(0xa0 | n));
    } else if (n <= 0xff) {
        out.push_back(static_cast<char>(0xd9));
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(0xda));
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    } else {
        out.push_back(static_cast<char>(0xdb));
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    out += s;
}

// Picks the smallest unsigned form: 5 becomes the single byte 0x05, and 300 becomes 0xcd 0x01
// 0x2c.
void append_msgpack_uint(std::string& out, uint64_t v) {
    auto put_be = [&out](uint64_t x, int bytes) {
        for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(x >> shift));
    };
    if (v <= 0x7f) {
        out.push_back(static_cast<char>(v));
    } else if (v <= 0xff) {
        out.push_back(static_cast<char>(0xcc));
        put_be(v, 1);
    } else if (v <= 0xffff) {
        out.push_back(static_cast<char>(0xcd));
        put_be(v, 2);
    } else if (v <= 0xffffffffu) {
        out.push_back(static_cast<char>(0xce));
        put_be(v, 4);
    } else {
        out.push_back(static_cast<char>(0xcf));
        put_be(v, 8);
    }
}

std::vector<WireMessage> encode_msgpack(const Packet& packet) {
    const Json* data = packet.data && !packet.data->is_null() ? &*packet.data : nullptr;
    std::vector<WireMessage> out(1);
    WireMessage& m = out.front();
    m.binary = true;
    std::string& b = m.data;
    b.reserve(24 + packet.nsp.size() + (data ? 64 : 0));
    // A fixmap header: two entries (type and nsp) plus one each for data and id, so 0x82 to 0x84.
    b.push_back(static_cast<char>(0x82 + (data ? 1 : 0) + (packet.id ? 1 : 0)));
    append_msgpack_str(b, "type");
    // Kinds run from 0 to 6, so each fits a positive fixint byte; binary variants are written as
    // their plain kind.
    b.push_back(static_cast<char>(plain_kind(packet.type)));
    append_msgpack_str(b, "nsp");
    append_msgpack_str(b, packet.nsp);
    if (data) {
        append_msgpack_str(b, "data");
        // to_msgpack appends the value to b directly after its key.
        Json::to_msgpack(*data, b);
    }
    if (packet.id) {
        append_msgpack_str(b, "id");
        append_msgpack_uint(b, *packet.id);
    }
    return out;
}

// An integer value as the peers see it: a MessagePack int, or a float with no
// fractional part.
std::optional<int64_t> as_integer(const Json& j) {
    if (j.is_number_integer()) {
        if (j.is_number_unsigned()) {
            const uint64_t v = j.get<uint64_t>();
            // An unsigned value above INT64_MAX yields nothing.
            if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<int64_t>(v);
        }
        return j.get<int64_t>();
    }
    if (j.is_number_float()) {
        const double v = j.get<double>();
        // The ±9.2e18 bounds lie inside int64_t's range, so the cast cannot overflow: 3.0 gives 3,
        // while 3.5 and NaN give nothing.
        if (v == std::floor(v) && v >= -9.2e18 && v <= 9.2e18) return static_cast<int64_t>(v);
    }
    return std::nullopt;
}

// data_member mode lets the builder track the array under the map's "data" key and write its notes
// into p.repeated_keys.
Result<Packet> decode_msgpack(std::string_view bytes) {
    Packet p;
    Json root;
    DomBuilder builder(root, ArgsAt::data_member, p.repeated_keys);
    try {
        if (!Json::sax_parse(bytes, &builder, nlohmann::json::input_format_t::msgpack)) {
            return fail("invalid MessagePack");
        }
    } catch (const std::exception& e) {
        return fail(std::string("invalid MessagePack: ") + e.what());
    }
    // Each packet must be a single map.
    if (!root.is_object()) return fail("packet is not a map");
    auto& obj = root.get_ref<Json::object_t&>();

    const auto type_it = obj.find("type");
    const auto type = type_it == obj.end() ? std::nullopt : as_integer(type_it->second);
    // Only 0 to 4 (CONNECT to CONNECT_ERROR) are accepted, since the MessagePack parser has no
    // binary kinds.
    if (!type || *type < 0 || *type > static_cast<int64_t>(PacketKind::connect_error)) {
        return fail("invalid packet type");
    }
    p.type = static_cast<PacketKind>(*type);

    const auto nsp_it = obj.find("nsp");
    if (nsp_it == obj.end() || !nsp_it->second.is_string()) return fail("invalid namespace");
    // The namespace string is moved out of the map, and obj is not read for it afterwards.
    p.nsp = std::move(nsp_it->second.get_ref<std::string&>());

    // markers counts undefined values anywhere in the map, including under other keys; when data
    // itself is undefined it counts as absent and is taken off the count.
    std::size_t markers = builder.undefined_markers();
    if (const auto data_it = obj.find("data"); data_it != obj.end()) {
        if (is_undefined_marker(data_it->second)) {
            --markers;
        } else if (data_it->second.is_null()) {
            // python-socketio writes an absent `data` as nil.
        } else {
            p.data = std::move(data_it->second);
            // Any positive count triggers the walk, even when every marker lay outside data and
            // the walk finds nothing.
            if (markers > 0) drop_undefined(*p.data);
        }
    }
    bool data_ok = false;
    // Payload rules per kind: CONNECT's payload is optional but must be an object, DISCONNECT has
    // none, CONNECT_ERROR needs a string or an object, and EVENT and ACK need an array.
    switch (p.type) {
        case PacketKind::connect:
            data_ok = !p.data || p.data->is_object();
            break;
        case PacketKind::disconnect:
            data_ok = !p.data;
            break;
        case PacketKind::connect_error:
            data_ok = p.data && (p.data->is_string() || p.data->is_object());
            break;
        default:
            data_ok = p.data && p.data->is_array();
            break;
    }
    if (!data_ok) return fail("invalid payload");

    // An undefined id counts as absent. An unsigned id is used as is; any other number must be a
    // non-negative integer, so 4.0 gives 4 and -1 fails.
    if (const auto id_it = obj.find("id"); id_it != obj.end() && !is_undefined_marker(id_it->second)) {
        const Json& id = id_it->second;
        if (id.is_number_unsigned()) {
            p.id = id.get<uint64_t>();
        } else {
            const auto v = as_integer(id);
            if (!v || *v < 0) return fail("invalid packet id");
            p.id = static_cast<uint64_t>(*v);
        }
    }
    return p;
}

// Stateless: each binary message is one whole packet, so nothing carries over between messages.
class MsgpackDecoder final : public Decoder {
public:
    Result<std::optional<Packet>> feed(const WireMessage& message) override {
        if (!message.binary) return fail("text message with the MessagePack parser");
        auto p = decode_msgpack(message.data);
        if (!p) return fail(std::move(p.error()));
        return std::optional<Packet>{std::move(*p)};
    }
};

}  // namespace

std::vector<WireMessage> encode(ParserKind parser, const Packet& packet) {
    // Any kind other than msgpack selects the JSON text encoder.
    return parser == ParserKind::msgpack ? encode_msgpack(packet) : encode_json(packet);
}

// Each session needs its own decoder, because JsonDecoder keeps attachment state between calls.
std::unique_ptr<Decoder> make_decoder(ParserKind parser) {
    if (parser == ParserKind::msgpack) return std::make_unique<MsgpackDecoder>();
    return std::make_unique<JsonDecoder>();
}

// A linear scan of the six names by exact, case-sensitive comparison.
bool is_reserved_event(std::string_view name) {
    for (auto r : kReservedEvents)
        if (r == name) return true;
    return false;
}

}  // namespace zel::sio
