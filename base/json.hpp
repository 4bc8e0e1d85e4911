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
};

// Parses one JSON text. Errors read like nlohmann's own ("syntax error while
// parsing value - ...") without its "[json.exception...]" tag; too deep a
// document fails with "nesting depth exceeds 128".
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
