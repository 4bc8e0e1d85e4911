/*
 * Encodes a nlohmann value as MessagePack by recursing over it. put_value dispatches on the type,
 * integers and length headers take the shortest form that holds them, and put_be writes every
 * multi-byte number big-endian. The array and map header writers are public so callers can splice
 * separately encoded parts under one header.
 */
#include "base/msgpack.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <limits>

namespace zel::msgpack {
namespace {

using Json = nlohmann::json;

void put_be(std::string& out, uint64_t value, int bytes) {
    // Writes the low `bytes` bytes of `value`, most significant first: 300 in 2 bytes gives 0x01
    // 0x2c.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(static_cast<uint8_t>(value >> (8 * i))));
}

void put_byte(std::string& out, uint8_t b) { out.push_back(static_cast<char>(b)); }

void put_unsigned(std::string& out, uint64_t n) {
    // Example: 5 is the single byte 0x05, and 300 becomes 0xcd 0x01 0x2c.
    if (n < 0x80) {
        put_byte(out, static_cast<uint8_t>(n));
    } else if (n <= 0xff) {
        put_byte(out, 0xcc);
        put_be(out, n, 1);
    } else if (n <= 0xffff) {
        put_byte(out, 0xcd);
        put_be(out, n, 2);
    } else if (n <= 0xffffffffULL) {
        put_byte(out, 0xce);
        put_be(out, n, 4);
    } else {
        put_byte(out, 0xcf);
        put_be(out, n, 8);
    }
}

void put_signed(std::string& out, int64_t n) {
    // Non-negative values take the unsigned forms, which are never longer than the signed ones.
    if (n >= 0) return put_unsigned(out, static_cast<uint64_t>(n));
    if (n >= -32) {
        // From -32 to -1 the value is its own two's-complement byte, so -1 is 0xff. Beyond that,
        // -100 becomes 0xd0 0x9c, since the cast to uint64_t keeps the low bytes.
        put_byte(out, static_cast<uint8_t>(n));
    } else if (n >= std::numeric_limits<int8_t>::min()) {
        put_byte(out, 0xd0);
        put_be(out, static_cast<uint64_t>(n), 1);
    } else if (n >= std::numeric_limits<int16_t>::min()) {
        put_byte(out, 0xd1);
        put_be(out, static_cast<uint64_t>(n), 2);
    } else if (n >= std::numeric_limits<int32_t>::min()) {
        put_byte(out, 0xd2);
        put_be(out, static_cast<uint64_t>(n), 4);
    } else {
        put_byte(out, 0xd3);
        put_be(out, static_cast<uint64_t>(n), 8);
    }
}

// A length header: the fix form below `fix_limit`, then 8 (when the type has
// it), 16 and 32 bits.
void put_header(std::string& out, size_t n, uint8_t fix, size_t fix_limit, uint8_t m8, uint8_t m16, uint8_t m32) {
    // The fix form ORs the length into the type byte, so a 5-byte string starts with 0xa5. A zero
    // m8, as arrays and maps pass, skips the 8-bit form, so 20 entries take 0xdc 0x00 0x14.
    if (n < fix_limit) {
        put_byte(out, static_cast<uint8_t>(fix | n));
    } else if (m8 && n <= 0xff) {
        put_byte(out, m8);
        put_be(out, n, 1);
    } else if (n <= 0xffff) {
        put_byte(out, m16);
        put_be(out, n, 2);
    } else {
        put_byte(out, m32);
        put_be(out, n, 4);
    }
}

void put_text(std::string& out, const std::string& text) {
    put_header(out, text.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
    out.append(text);
}

Result<> put_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        // A discarded value is written as nil.
        case Json::value_t::discarded: put_byte(out, 0xc0); return {};
        case Json::value_t::boolean: put_byte(out, v.get<bool>() ? 0xc3 : 0xc2); return {};
        case Json::value_t::number_integer: put_signed(out, v.get<int64_t>()); return {};
        case Json::value_t::number_unsigned: put_unsigned(out, v.get<uint64_t>()); return {};
        case Json::value_t::number_float:
            put_byte(out, 0xcb);
            // bit_cast copies the double's bits unchanged, so -0.0 and NaN payloads keep their
            // exact bits.
            put_be(out, std::bit_cast<uint64_t>(v.get<double>()), 8);
            return {};
        case Json::value_t::string: put_text(out, v.get_ref<const std::string&>()); return {};
        case Json::value_t::array:
            append_array_header(out, v.size());
            for (const auto& item : v.get_ref<const Json::array_t&>()) {
                // A failure deep inside returns at once, without finishing the enclosing
                // containers.
                if (auto r = put_value(out, item); !r) return r;
            }
            return {};
        case Json::value_t::object:
            // The map header counts the members. Each key is then written as a string, followed by
            // its value.
            append_map_header(out, v.size());
            for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
                put_text(out, key);
                if (auto r = put_value(out, item); !r) return r;
            }
            return {};
        case Json::value_t::binary: return fail("binary values have no place in a JSON payload");
    }
    return {};
}

}  // namespace

Result<> append(std::string& out, const nlohmann::json& value) {
    return put_value(out, value);
}

// Up to 15 entries fit the fix form.
void append_array_header(std::string& out, size_t n) { put_header(out, n, 0x90, 16, 0, 0xdc, 0xdd); }

void append_map_header(std::string& out, size_t n) { put_header(out, n, 0x80, 16, 0, 0xde, 0xdf); }

}  // namespace zel::msgpack
