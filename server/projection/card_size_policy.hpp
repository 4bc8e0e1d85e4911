// Size bounds for the bulky members of card events: command and tool output,
// tool results, file views and search results. An oversized text is cut at a
// UTF-8 character boundary and ends in a note saying what was cut; the event
// gets "truncated": true and a "truncation_note". Everything downstream of
// the adapter (the live projection, notifications, the transcript file,
// replay) sees the bounded form, so the bounds are applied once, on entry.
//
// Functions on values the caller owns; nothing fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace zel::server {

// Every text member, structured value, a view's lines together and a search
// result's rows together.
inline constexpr size_t kCardTextLimit = 16384;
// One row of a search result.
inline constexpr size_t kCardSearchRowLimit = 1024;

// Bounds a live adapter event in place; its card kind is its "type".
void sanitize_live_card_event(nlohmann::json& event);
// Bounds a transcript entry in place; its card kind is its "role".
void sanitize_transcript_card_entry(nlohmann::json& entry);

// --- the helpers, for the reducer's own cap and for tests ---------------------

// One text after cutting: the kept text (with the note when cut).
struct TruncatedText {
    std::string text;
    bool truncated = false;

    static TruncatedText unchanged(std::string_view text) { return {std::string(text), false}; }
};

// The longest prefix of at most `max_bytes` bytes that ends on a UTF-8
// character boundary (found by stepping back over continuation bytes).
std::string_view truncate_at_char_boundary(std::string_view text, size_t max_bytes);

// `text` when it fits in `limit` bytes; else a prefix followed by
// "\n... (<label> truncated, showing at most <limit> of <length> bytes)",
// the whole at most `limit` bytes.
TruncatedText truncate_text_with_note(std::string_view text, size_t limit, std::string_view label);

// Sets "truncated": true and "truncation_note" on an object.
void mark_truncated(nlohmann::json& object, std::string note);

// Bounds the members of an object that the card kind (trimmed, lowered)
// makes bulky; other kinds are left alone.
void sanitize_card_object(nlohmann::json& object, std::string_view kind);

// Cuts one string member longer than the text limit and marks the object;
// true when it did.
bool sanitize_text_field(nlohmann::json& object, std::string_view member);

// Bounds a structured value bottom-up: long strings are cut, then every array
// or object whose compact JSON still passes the text limit becomes
// {"truncated", "original_bytes", "preview"}. True when anything changed.
bool sanitize_output_value(nlohmann::json& value);

// One array or object level of sanitize_output_value: the replacement by a
// preview when its compact JSON passes the text limit. True when replaced.
bool cap_structured_output(nlohmann::json& value);

}  // namespace zel::server
