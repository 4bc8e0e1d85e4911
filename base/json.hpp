// The one reader of JSON and MessagePack from outside: depth-limited, so a
// deeply nested document is refused before anything recurses over it, and
// optionally noting keys repeated within one object.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zel::json {

// How deep arrays and objects may nest in input from outside. nlohmann's
// value copy, dump and MessagePack reader recurse once per level, so deeper
// input would be a stack overflow waiting to happen.
inline constexpr size_t max_depth = 128;

// What a value read from outside holds in memory once built, as nlohmann's
// types lay it out on a 64-bit libstdc++ with glibc's allocator. A frame of
// 32 MiB can hold 32 Mi nils (512 MiB of values) or empty maps (2.5 GiB), so
// a reader of untrusted input counts this as well as the bytes.
namespace footprint {

// A heap block asked for `n` bytes: 8 bytes of header, 16-byte steps, 32 at
// least.
constexpr size_t block(size_t n) { return n + 8 + 15 < 32 ? 32 : (n + 8 + 15) / 16 * 16; }
// Every value's own place in its array, its member or the root.
inline constexpr size_t slot = 16;
// Texts up to this long live inside the string itself.
inline constexpr size_t inline_text = 15;

constexpr size_t scalar() { return slot; }
constexpr size_t string(size_t bytes) { return slot + block(32) + (bytes > inline_text ? block(bytes + 1) : 0); }
// An array's vector and the header of its storage; each element counts its
// own slot.
constexpr size_t array(size_t elements) { return slot + block(24) + (elements > 0 ? 16 : 0); }
constexpr size_t object() { return slot + block(48); }
// One member of an object: its tree node and its key (the node's place for
// the value is the value's own slot).
constexpr size_t member(size_t key_bytes) {
    return block(32 + 32 + slot) - slot + (key_bytes > inline_text ? block(key_bytes + 1) : 0);
}

}  // namespace footprint

struct ParseOptions {
    size_t max_depth = json::max_depth;
    // When set, receives each key that appears again in the same object (once
    // per key, in order of its second appearance).
    std::vector<std::string>* duplicate_keys = nullptr;
    // Only the outermost object's repeated keys are noted (typed records).
    bool top_level_duplicates_only = false;
    // When set and the document is an object, receives its members in the
    // order sent, repeats included (the parsed object keeps only the last of
    // a repeated key): for readers whose errors follow the input's order.
    std::vector<std::pair<std::string, nlohmann::json>>* top_level_members = nullptr;
    // Tolerate nothing but white space after the document (true), or stop at
    // its end and ignore what follows (false: never used for outside input).
    bool strict = true;
    // Refuse MessagePack binary and extension values, which no JSON value
    // holds: a peer that sends one is not speaking our protocol.
    bool refuse_binary = false;
    // When not 0, the most the value may hold in memory (`footprint`, with
    // room for arrays grown by doubling); more fails with "document exceeds
    // memory limit" as soon as what was built passes it.
    size_t max_memory = 0;
};

// Parses one JSON text. Errors read like nlohmann's own ("syntax error while
// parsing value - ...") without its "[json.exception...]" tag; too deep a
// document fails with "nesting depth exceeds 128", too costly a one with
// "document exceeds memory limit".
Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options = {});

// Parses one MessagePack value that fills `bytes` exactly.
Result<nlohmann::json> parse_msgpack(std::span<const uint8_t> bytes, const ParseOptions& options = {});

// Strips nlohmann's "[json.exception.parse_error.101] " tag from a message.
std::string clean_message(std::string_view what);

// A usable text: a JSON string that is not blank once trimmed of white space;
// the trimmed text. Any other value, or a missing member, is nothing.
std::optional<std::string> usable_text(const nlohmann::json& value);
std::optional<std::string> usable_text(const nlohmann::json& object, std::string_view key);

// An integer that is not negative, whichever form the decoder gave it
// (MessagePack may carry 5 as a signed integer); floats and the rest are
// nothing. The keyed form reads a member of an object.
std::optional<uint64_t> non_negative_integer(const nlohmann::json& value);
std::optional<uint64_t> non_negative_integer(const nlohmann::json& object, std::string_view key);
// An integer within the signed 64-bit range.
std::optional<int64_t> signed_integer(const nlohmann::json& value);

// The member `key` of an object; null when `object` is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

// `text` as a JSON string, or null when there is none.
nlohmann::json optional_text(const std::optional<std::string>& text);

}  // namespace zel::json
