/*
 * Turns outgoing JSON-RPC requests into frame bytes, and an adapter's output stream back into
 * envelope objects, in MessagePack or JSON-line framing. Encoding writes the members jsonrpc, id,
 * method and params straight into a byte vector, then checks the finished size against
 * frame_limit. A Decoder appends input in feed_piece chunks and after each chunk extracts every
 * complete frame. JSON lines are cut at line feeds and parsed one by one; MessagePack bytes go
 * through a non-recursive scanner that keeps its state across calls, and only a frame it has fully
 * checked is handed to FrameBuilder.
 */
#include "adapter_protocol/adapter_codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "adapter_protocol/adapter_protocol.hpp"
#include "base/json.hpp"

namespace zel::adapter_protocol {
namespace {

using value_t = Json::value_t;

constexpr std::string_view frame_too_large = "adapter frame exceeds byte limit";
constexpr std::string_view frame_too_costly = "adapter frame exceeds memory limit";
constexpr std::string_view not_a_map = "expected adapter envelope map";
constexpr std::string_view binary_refused = "adapter frames cannot carry binary values";

// ---- MessagePack writer -----------------------------------------------------

void put_be(Bytes& out, std::uint64_t value, int bytes) {
    // Writes the low `bytes` bytes of value, most significant first; higher bits are dropped,
    // which turns a negative number cast to unsigned into its two's-complement tail (-100 with one
    // byte gives 0x9c).
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Picks the shortest unsigned form: below 0x80 the value is its own single byte, otherwise a
// marker and 1, 2, 4 or 8 big-endian bytes, so 300 becomes 0xcd 0x01 0x2c.
void put_unsigned(Bytes& out, std::uint64_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xff) {
        out.push_back(0xcc);
        put_be(out, n, 1);
    } else if (n <= 0xffff) {
        out.push_back(0xcd);
        put_be(out, n, 2);
    } else if (n <= 0xffffffffULL) {
        out.push_back(0xce);
        put_be(out, n, 4);
    } else {
        out.push_back(0xcf);
        put_be(out, n, 8);
    }
}

// Non-negative values take the unsigned forms, so 5 signed and 5 unsigned encode the same.
// Negatives from -1 to -32 are one byte (-1 is 0xff); below that, the first signed width whose
// minimum still fits is used, so -200 needs the 2-byte form because it is under -128.
void put_signed(Bytes& out, std::int64_t n) {
    if (n >= 0) return put_unsigned(out, static_cast<std::uint64_t>(n));
    if (n >= -32) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n >= std::numeric_limits<std::int8_t>::min()) {
        out.push_back(0xd0);
        put_be(out, static_cast<std::uint64_t>(n), 1);
    } else if (n >= std::numeric_limits<std::int16_t>::min()) {
        out.push_back(0xd1);
        put_be(out, static_cast<std::uint64_t>(n), 2);
    } else if (n >= std::numeric_limits<std::int32_t>::min()) {
        out.push_back(0xd2);
        put_be(out, static_cast<std::uint64_t>(n), 4);
    } else {
        out.push_back(0xd3);
        put_be(out, static_cast<std::uint64_t>(n), 8);
    }
}

// Shared length header for strings, arrays and maps: a length below fix_limit is ORed into the fix
// marker, otherwise the 8-, 16- or 32-bit form follows. Passing m8 as zero skips the 8-bit form,
// as arrays and maps do, so a 20-item array is written 0xdc 0x00 0x14.
void put_header(Bytes& out, std::size_t n, std::uint8_t fix, std::size_t fix_limit, std::uint8_t m8, std::uint8_t m16,
                std::uint8_t m32) {
    if (n < fix_limit) {
        out.push_back(static_cast<std::uint8_t>(fix | n));
    } else if (m8 && n <= 0xff) {
        out.push_back(m8);
        put_be(out, n, 1);
    } else if (n <= 0xffff) {
        out.push_back(m16);
        put_be(out, n, 2);
    } else {
        out.push_back(m32);
        put_be(out, n, 4);
    }
}

Result<> put_text(Bytes& out, std::string_view text) {
    // Checked before anything is written, so a failing text leaves no partial header in out.
    if (!adapter_protocol::valid_utf8(text)) return fail("invalid UTF-8 text in adapter frame");
    put_header(out, text.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
    out.insert(out.end(), text.begin(), text.end());
    return {};
}

// Writes one JSON value recursively. The first failure (bad UTF-8 in a string or key, or a binary
// value anywhere) stops the walk and is returned, with out left half-written.
Result<> put_value(Bytes& out, const Json& v) {
    switch (v.type()) {
        case value_t::null:
        // A discarded value is written as nil, the same as null.
        case value_t::discarded: out.push_back(0xc0); return {};
        case value_t::boolean: out.push_back(v.get<bool>() ? 0xc3 : 0xc2); return {};
        case value_t::number_integer: put_signed(out, v.get<std::int64_t>()); return {};
        case value_t::number_unsigned: put_unsigned(out, v.get<std::uint64_t>()); return {};
        // Floats always use the 8-byte double form, never the 4-byte one, so the bits pass through
        // unchanged.
        case value_t::number_float:
            out.push_back(0xcb);
            put_be(out, std::bit_cast<std::uint64_t>(v.get<double>()), 8);
            return {};
        case value_t::string: return put_text(out, v.get_ref<const std::string&>());
        case value_t::array:
            // Arrays and maps have no 8-bit length form, hence m8 of 0; a map's count is its
            // member count, not keys plus values.
            put_header(out, v.size(), 0x90, 16, 0, 0xdc, 0xdd);
            for (const auto& item : v) {
                if (auto r = put_value(out, item); !r) return r;
            }
            return {};
        case value_t::object:
            put_header(out, v.size(), 0x80, 16, 0, 0xde, 0xdf);
            // Keys are written as text like any string, so a key that is not UTF-8 fails the
            // frame.
            for (const auto& [key, item] : v.items()) {
                if (auto r = put_text(out, key); !r) return r;
                if (auto r = put_value(out, item); !r) return r;
            }
            return {};
        case value_t::binary: return fail(std::string(binary_refused));
    }
    return {};
}

// Integer ids go in their shortest signed form and text ids as strings; an id that is neither
// becomes nil.
Result<> put_id(Bytes& out, const jsonrpc::RequestId& id) {
    if (auto n = id.as_int()) {
        put_signed(out, *n);
        return {};
    }
    if (auto* text = id.text()) return put_text(out, *text);
    out.push_back(0xc0);
    return {};
}

// The envelope header is a fixmap of 3 or 4 members written by hand, so params is the only
// optional member. Each step runs only while r holds success, so the first failure skips the rest
// and its message is returned.
Result<Bytes> encode_msgpack(const jsonrpc::Request& request) {
    Bytes out;
    out.push_back(request.params ? 0x84 : 0x83);
    Result<> r = put_text(out, "jsonrpc");
    if (r) r = put_text(out, request.jsonrpc);
    if (r) r = put_text(out, "id");
    if (r) r = put_id(out, request.id);
    if (r) r = put_text(out, "method");
    if (r) r = put_text(out, request.method);
    if (r && request.params) {
        r = put_text(out, "params");
        if (r) r = put_value(out, *request.params);
    }
    if (!r) return fail(std::move(r.error()));
    // The size limit is checked on the whole frame after it is built, not while writing.
    if (out.size() > frame_limit) return fail(std::string(frame_too_large));
    return out;
}

// ---- JSON writer ---------------------------------------------------------------

bool holds_binary(const Json& v) {
    // Walks arrays and objects depth-first and stops at the first binary value found.
    if (v.is_binary()) return true;
    if (v.is_structured())
        for (const auto& item : v) {
            if (holds_binary(item)) return true;
        }
    return false;
}

Result<Bytes> encode_json(const jsonrpc::Request& request) {
    // Binary is refused up front, with the same message as the MessagePack writer, before any text
    // is built.
    if (request.params && holds_binary(*request.params)) return fail(std::string(binary_refused));
    std::string text;
    try {
        // Compact, non-ASCII as UTF-8; text that is not UTF-8 is refused.
        auto dump = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::strict); };
        text.reserve(64);
        text += "{\"jsonrpc\":";
        text += dump(Json(request.jsonrpc));
        text += ",\"id\":";
        // Text ids go through the strict dump like the other strings; other ids are written by
        // jsonrpc::write_json.
        text += request.id.is_text() ? dump(Json(*request.id.text())) : jsonrpc::write_json(request.id);
        text += ",\"method\":";
        text += dump(Json(request.method));
        if (request.params) {
            text += ",\"params\":";
            text += dump(*request.params);
        }
        text += '}';
    } catch (const Json::exception& e) {
        // A strict dump throws on text that is not UTF-8, and its message becomes the error.
        return fail(e.what());
    }
    // The limit is checked before the line feed is added, so a text of exactly frame_limit bytes
    // passes and its frame is one byte longer.
    if (text.size() > frame_limit) return fail(std::string(frame_too_large));
    text += '\n';
    return Bytes(text.begin(), text.end());
}

// ---- JSON reader ---------------------------------------------------------------

bool blank_line(const std::uint8_t* p, std::size_t n) {
    // Whitespace-only lines, such as a lone carriage return left over from CRLF endings, count as
    // blank and are skipped by the reader; an empty line (n of 0) is blank too.
    for (std::size_t i = 0; i < n; ++i) {
        switch (p[i]) {
            case ' ':
            case '\t':
            case '\n':
            case '\f':
            case '\r': continue;
            default: return false;
        }
    }
    return true;
}

// One line through the shared depth-limited reader; its parser is iterative,
// so the limit bounds what later copies and dumps of the value recurse over.
Result<Json> parse_line(const std::uint8_t* p, std::size_t n, std::size_t memory_limit) {
    json::ParseOptions options;
    options.max_depth = json_depth_limit;
    options.max_memory = memory_limit;
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(p), n), options);
    if (!value) return value;
    // A line that parses to anything but an object, such as an array or a number, fails with
    // not_a_map.
    if (!value->is_object()) return fail(std::string(not_a_map));
    return value;
}

// ---- MessagePack scanner ---------------------------------------------------------

bool is_map_marker(std::uint8_t b) { return (b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf; }

// Big-endian read of `bytes` bytes; the caller must make sure they are all in range.
std::uint64_t read_be(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// One item's shape, read from its marker and length bytes.
struct Item {
    // scalar covers nil, the booleans and every number; refused marks binary, extension and the
    // one invalid marker.
    enum Kind { scalar, string, container, refused } kind = scalar;
    std::size_t header = 1;   // marker and length bytes
    std::uint64_t payload = 0;  // bytes after the header (scalars, strings)
    std::uint64_t entries = 0;  // items inside (containers; maps count keys and values)
    bool map = false;
    const char* why = nullptr;  // for refused items
};

// Reads the item at p[0..avail); nullopt when its header is not all there.
std::optional<Item> read_item(const std::uint8_t* p, std::size_t avail) {
    const std::uint8_t b = p[0];
    Item it;
    // sized reads an explicit length of len_bytes after the marker. Only these forms can have an
    // incomplete header, since every other marker carries its length in its first byte. A 0xde map
    // with length 3 gets 6 entries.
    auto sized = [&](int len_bytes, Item::Kind kind, bool map = false) -> std::optional<Item> {
        if (avail < static_cast<std::size_t>(1 + len_bytes)) return std::nullopt;
        it.kind = kind;
        it.header = 1 + static_cast<std::size_t>(len_bytes);
        const std::uint64_t n = read_be(p + 1, len_bytes);
        if (kind == Item::container) {
            it.map = map;
            it.entries = map ? 2 * n : n;
        } else {
            it.payload = n;
        }
        return it;
    };
    // Positive and negative fixints, nil and the booleans are one byte with no payload, which are
    // Item's defaults.
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return it;
    if (b >= 0x80 && b <= 0x8f) {
        it.kind = Item::container;
        it.map = true;
        // Maps count keys and values, so a fixmap of 2 pairs (0x82) expects 4 entries.
        it.entries = 2 * static_cast<std::uint64_t>(b & 0x0f);
        return it;
    }
    if (b >= 0x90 && b <= 0x9f) {
        it.kind = Item::container;
        it.entries = b & 0x0f;
        return it;
    }
    if (b >= 0xa0 && b <= 0xbf) {
        it.kind = Item::string;
        it.payload = b & 0x1f;
        return it;
    }
    switch (b) {
        // Fixed-width numbers: the header is just the marker, and payload is the byte count of the
        // number that follows, which may not have arrived yet.
        case 0xcc:
        case 0xd0: it.payload = 1; return it;
        case 0xcd:
        case 0xd1: it.payload = 2; return it;
        case 0xce:
        case 0xd2:
        case 0xca: it.payload = 4; return it;
        case 0xcf:
        case 0xd3:
        case 0xcb: it.payload = 8; return it;
        case 0xd9: return sized(1, Item::string);
        case 0xda: return sized(2, Item::string);
        case 0xdb: return sized(4, Item::string);
        case 0xdc: return sized(2, Item::container);
        case 0xdd: return sized(4, Item::container);
        case 0xde: return sized(2, Item::container, true);
        case 0xdf: return sized(4, Item::container, true);
        case 0xc4:
        case 0xc5:
        // Refused markers are reported through why, and the scanner fails the frame on them.
        case 0xc6: it.why = "binary values are not allowed in adapter frames"; break;
        case 0xc7:
        case 0xc8:
        case 0xc9:
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8: it.why = "extension values are not allowed in adapter frames"; break;
        default: it.why = "invalid MessagePack marker 0xc1"; break;
    }
    it.kind = Item::refused;
    return it;
}

// What the builder below makes of an item, in memory.
std::size_t item_cost(const Item& item, bool is_key) {
    namespace footprint = json::footprint;
    // A key string is charged as a member and a value string as a string. A map's own charge takes
    // no count because each of its keys is charged as a member, while an array is charged for all
    // its entries up front.
    switch (item.kind) {
        case Item::string:
            return is_key ? footprint::member(item.payload) : footprint::string(item.payload);
        case Item::container: return item.map ? footprint::object() : footprint::array(item.entries);
        default: return footprint::scalar();
    }
}

// Builds the value of a frame the scanner has already checked whole: every
// length is in bounds, every marker allowed, every key a string, every text
// UTF-8. Numbers keep the kinds nlohmann's reader gives them (unsigned for
// positive fixints and uint*, signed for negative fixints and int*); a key
// given twice keeps its last value.
class FrameBuilder {
public:
    // p must point at a frame the scanner accepted; nothing here checks bounds, markers or UTF-8
    // again.
    explicit FrameBuilder(const std::uint8_t* p) : p_(p) {}

    // Reads one item and advances p_ past it, recursing once per container level. Each range test
    // relies on the earlier ones, so the 0x80 to 0x8f test is reached only after the fixints are
    // taken.
    Json value() {
        const std::uint8_t b = *p_++;
        if (b <= 0x7f) return Json(static_cast<std::uint64_t>(b));
        // A negative fixint is the marker byte itself read as int8, so 0xff gives -1.
        if (b >= 0xe0) return Json(static_cast<std::int64_t>(static_cast<std::int8_t>(b)));
        if (b <= 0x8f) return object(b & 0x0f);
        if (b <= 0x9f) return array(b & 0x0f);
        if (b <= 0xbf) return text(b & 0x1f);
        switch (b) {
            case 0xc0: return Json(nullptr);
            case 0xc2: return Json(false);
            case 0xc3: return Json(true);
            case 0xca: {
                const auto bits = static_cast<std::uint32_t>(take(4));
                // 32-bit floats are widened to double.
                return Json(static_cast<double>(std::bit_cast<float>(bits)));
            }
            case 0xcb: return Json(std::bit_cast<double>(take(8)));
            // The uint forms stay unsigned because take returns uint64_t.
            case 0xcc: return Json(take(1));
            case 0xcd: return Json(take(2));
            case 0xce: return Json(take(4));
            case 0xcf: return Json(take(8));
            // Signed forms reinterpret the taken bits at their own width before widening, so 0xd0
            // 0x9c gives -100.
            case 0xd0: return Json(static_cast<std::int64_t>(static_cast<std::int8_t>(take(1))));
            case 0xd1: return Json(static_cast<std::int64_t>(static_cast<std::int16_t>(take(2))));
            case 0xd2: return Json(static_cast<std::int64_t>(static_cast<std::int32_t>(take(4))));
            case 0xd3: return Json(static_cast<std::int64_t>(take(8)));
            case 0xd9: return text(take(1));
            case 0xda: return text(take(2));
            case 0xdb: return text(take(4));
            case 0xdc: return array(take(2));
            case 0xdd: return array(take(4));
            case 0xde: return object(take(2));
            default: return object(take(4));  // 0xdf; nothing else passes the scanner
        }
    }

private:
    std::uint64_t take(int bytes) {
        const std::uint64_t v = read_be(p_, bytes);
        p_ += bytes;
        return v;
    }

    // Keys passed the scanner's string check, so only the fixstr range and the 0xd9, 0xda and 0xdb
    // length forms occur here; any marker other than fixstr, 0xd9 or 0xda is read as the 4-byte
    // form.
    std::string key() {
        const std::uint8_t b = *p_++;
        std::uint64_t n;
        if (b >= 0xa0 && b <= 0xbf)
            n = b & 0x1f;
        else
            n = take(b == 0xd9 ? 1 : b == 0xda ? 2 : 4);
        std::string k(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return k;
    }

    Json text(std::uint64_t n) {
        Json v(std::string(reinterpret_cast<const char*>(p_), n));
        p_ += n;
        return v;
    }

    Json array(std::uint64_t n) {
        Json v = Json::array();
        auto& items = v.get_ref<Json::array_t&>();
        // The reserve is bounded because the scan charged this array's entries to the memory limit
        // before building began.
        items.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) items.push_back(value());
        return v;
    }

    Json object(std::uint64_t n) {
        Json v = Json::object();
        auto& members = v.get_ref<Json::object_t&>();
        for (std::uint64_t i = 0; i < n; ++i) {
            // The key is read before its value, matching the key-then-value order of map entries.
            std::string k = key();
            members.insert_or_assign(members.end(), std::move(k), value());
        }
        return v;
    }

    const std::uint8_t* p_;
};

}  // namespace

// ---- Codec ------------------------------------------------------------------------

Result<Codec> Codec::from_env(const EnvLookup& env) {
    auto value = env(codec_variable.data());
    if (!value || !adapter_protocol::valid_utf8(*value)) return Codec(MessagePack);
    if (*value == "messagepack") return Codec(MessagePack);
    if (*value == "json") return Codec(Json);
    // The raw value appears in the message only after it was checked to be UTF-8.
    return fail("invalid " + std::string(codec_variable) + ": " + *value);
}

Result<Bytes> Codec::encode(const jsonrpc::Request& request) const {
    // Any kind other than Json encodes as MessagePack.
    return kind_ == Json ? encode_json(request) : encode_msgpack(request);
}

// ---- Decoder ------------------------------------------------------------------------

Decoder::Decoder(Codec codec, std::size_t memory_limit) : codec_(codec), memory_limit_(memory_limit) {}

Decoded Decoder::feed(std::string_view bytes) {
    return feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Input is appended and extracted in feed_piece chunks, so a runaway frame is caught within one
// chunk of passing the limit rather than after the whole input is buffered. After an error, the
// rest of bytes is never appended.
Decoded Decoder::feed(std::span<const std::uint8_t> bytes) {
    Decoded out;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), feed_piece);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (codec_.kind() == Codec::Json)
            extract_json(out);
        else
            extract_msgpack(out);
        if (out.error) break;
    }
    return out;
}

// Handles one line per loop from the start of the buffer; pos is the first byte of the first line
// not yet consumed.
void Decoder::extract_json(Decoded& out) {
    std::size_t pos = 0;
    while (pos < buffer_.size()) {
        // searched_ skips bytes already known to hold no line feed, so a long line that arrives in
        // many pieces is searched once per byte.
        const std::size_t from = std::max(pos, searched_);
        const auto* begin = buffer_.data();
        const void* hit = std::memchr(begin + from, '\n', buffer_.size() - from);
        if (!hit) {
            searched_ = buffer_.size();
            // Only the unterminated tail counts, because bytes before pos belong to lines already
            // handled. A tail one byte over frame_limit fails at once, without waiting for its
            // line feed.
            if (buffer_.size() - pos > frame_limit) {
                out.error = Error(std::string(frame_too_large));
                break;
            }
            break;
        }
        const std::size_t nl = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - begin);
        const std::size_t len = nl - pos;
        // len excludes the line feed, so a line of exactly frame_limit bytes is accepted.
        if (len > frame_limit) {
            out.error = Error(std::string(frame_too_large));
            break;
        }
        if (!blank_line(begin + pos, len)) {
            auto value = parse_line(begin + pos, len, memory_limit_);
            if (!value) {
                out.error = std::move(value.error());
                break;
            }
            out.values.push_back(std::move(*value));
        }
        pos = nl + 1;
    }
    if (out.error) {
        // The buffer keeps the failing line at its front.
        if (pos > 0) buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
        searched_ = 0;
        return;
    }
    if (pos > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
        // Keeps searched_ relative to the new buffer start: a searched_ of 100 with pos 60 becomes
        // 40.
        searched_ = searched_ > pos ? searched_ - pos : 0;
    }
}

// Scans whole frames one at a time and resumes where the last call stopped, since position_,
// open_, cost_ and in_frame_ carry over. An unfinished frame is always moved to offset 0 at the
// end of a call, which is why start may stay 0 when in_frame_ is already set.
void Decoder::extract_msgpack(Decoded& out) {
    std::size_t start = 0;  // the current frame's first byte
    const std::uint8_t* data = buffer_.data();
    const std::size_t size = buffer_.size();
    auto failed = [&](std::string message) { out.error = Error(std::move(message)); };

    while (!out.error) {
        if (!in_frame_) {
            start = position_;
            if (start >= size) break;
            // Every frame must begin with a map marker; anything else fails before any scanning.
            if (!is_map_marker(data[start])) {
                failed(std::string(not_a_map));
                break;
            }
            in_frame_ = true;
            open_.clear();
            cost_ = 0;
        }
        // Scan items until the frame closes or the bytes run out.
        bool complete = false;
        while (true) {
            const std::size_t avail = size - position_;
            if (avail == 0) break;
            // When a length field is incomplete the scan waits for the next feed without
            // advancing, and the same header is read again then.
            auto item = read_item(data + position_, avail);
            if (!item) break;  // header not all there
            // Inside a map, left counts down from keys plus values, so an even count means a key
            // is next: a one-pair map starts at 2 (key), then 1 (value).
            const bool is_key = !open_.empty() && open_.back().map && open_.back().left % 2 == 0;
            if (item->kind == Item::refused) {
                failed(item->why);
                break;
            }
            if (is_key && item->kind != Item::string) {
                failed("MessagePack map key is not a string");
                break;
            }
            // end is 64-bit, so adding a 32-bit length to position_ cannot wrap.
            const std::uint64_t end = position_ + item->header + item->payload;
            // The byte limit is checked from the header alone, so an oversize string or frame is
            // refused before its payload arrives.
            if (end - start > frame_limit) {
                failed(std::string(frame_too_large));
                break;
            }
            // Nothing is counted until the whole item is present; the next feed reads it again
            // from its marker.
            if (end > size) break;  // the rest of this item is still to come
            if (item->kind == Item::string) {
                const auto* text = reinterpret_cast<const char*>(data + position_ + item->header);
                if (!adapter_protocol::valid_utf8(std::string_view(text, item->payload))) {
                    failed("invalid UTF-8 in MessagePack string");
                    break;
                }
            }
            // The cost is summed item by item, so a frame too large in memory is refused before
            // FrameBuilder builds any of it.
            cost_ += item_cost(*item, is_key);
            if (cost_ > memory_limit_) {
                failed(std::string(frame_too_costly));
                break;
            }
            // The item counts against its parent before a container opens its own level.
            if (!open_.empty()) --open_.back().left;
            // scanned_ grows only for accepted items, so the bytes of an item that waits for more
            // input are counted once, when it completes.
            scanned_ += end - position_;
            position_ = static_cast<std::size_t>(end);
            // Depth is the open levels plus this container; once msgpack_depth_limit levels are
            // open, any further container fails.
            if (item->kind == Item::container && open_.size() + 1 > msgpack_depth_limit) {
                failed("MessagePack nesting deeper than " + std::to_string(msgpack_depth_limit) + " levels");
                break;
            }
            // Empty containers open no level and fall through to close whatever levels they
            // finished.
            if (item->kind == Item::container && item->entries > 0) {
                open_.push_back(Level{static_cast<std::uint32_t>(0), item->map});
                // Counts above 2^32 cannot fit a frame anyway.
                open_.back().left = static_cast<std::uint32_t>(std::min<std::uint64_t>(item->entries, UINT32_MAX));
                continue;
            }
            while (!open_.empty() && open_.back().left == 0) open_.pop_back();
            if (open_.empty()) {
                complete = true;
                break;
            }
        }
        if (out.error || !complete) break;

        // One whole frame in [start, position_), checked by the scan: build
        // its value once.
        out.values.push_back(FrameBuilder(data + start).value());
        in_frame_ = false;
    }
    if (out.error) return;  // the buffer stays as it was at the failure

    // Drop what whole frames used; an unfinished frame moves to the front.
    const std::size_t consumed = in_frame_ ? start : position_;
    if (consumed > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
        // Keeps position_ relative to the shortened buffer; mid-frame it becomes the scan offset
        // within the frame that now starts at 0.
        position_ -= consumed;
    }
}

}  // namespace zel::adapter_protocol
