// The keys of a transcript row that the card index and the store's counters
// read, and the scanner that takes them straight from a row's text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel::server {

// The keys of a row that the card index and the store's counters read, taken
// from a parsed row or straight from the row's text without building it. A
// key that appears twice counts with its last value, as in a parsed object.
struct TranscriptRowKeys {
    enum Key : uint8_t {
        role, internal_key, visibility, event, type, block_id, blockId, subagent_id, subagentId,
        id, item_id, itemId, card_id, cardId, block_key, order_id_key, key_count
    };

    bool is_object = false;
    // String values of the keys above (absent when missing or not a string).
    std::array<std::optional<std::string>, key_count> text;
    bool internal = false;                                   // `internal` is the JSON value true
    std::array<std::optional<std::string>, 2> block_text;  // block_id, blockId inside `block`
    std::optional<uint64_t> order_id;                        // a non-negative integer `order_id`

    void clear();
    // Reads the keys of a parsed row.
    static TranscriptRowKeys from_json(const nlohmann::json& row);
    // How `parse` reads a row: a scanner of its own tries first, its strings
    // read with the widest vector code this CPU runs, with the code every CPU
    // of the build's target runs (SSE2 on x86-64), or a byte at a time; or
    // the parser reads it alone. The verdict and the keys are the same every
    // way; all but `widest` are there for tests.
    enum class Scan : uint8_t { widest, baseline, scalar, parser };
    // Parses one row's text, validating all of it; false when it is no JSON.
    static bool parse(std::string_view text, TranscriptRowKeys& out, std::string* error, Scan scan = Scan::widest);
    // Looks a top-level key name up; key_count when the index does not read it.
    static Key key_of(std::string_view name);
};

}  // namespace zel::server
