// The in-memory index of a transcript: where each row begins, the card index
// grown from the rows, and the cache that keeps the indexes of recently used
// conversations within a memory budget.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "server/conversations/transcript_card_projection.hpp"

namespace zel::server {

// One conversation's transcript as indexed in memory.
struct TranscriptLineIndex {
    std::vector<uint64_t> row_offsets;
    TranscriptCardIndex transcript_cards;
    uint64_t file_size = 0;
    // The bytes at the file's end of a last row a killed writer left part
    // way: no row yet; the next append cuts them off.
    uint64_t cut_short_bytes = 0;
    // One more than the largest non-negative integer `order_id` of any row.
    uint64_t order_id_floor = 0;

    uint64_t row_count() const { return row_offsets.size(); }
    // About how many bytes of memory the entry takes.
    uint64_t approx_bytes() const;
    // Takes rows just appended at `first_offset` (their text lengths, and the
    // rows themselves for their keys); the file now ends after them.
    void add_rows(uint64_t first_offset, const std::vector<uint64_t>& lengths, const nlohmann::json* rows);
};

// Builds the index of a transcript from the whole file; fails on a row that
// is no JSON ("invalid transcript JSONL row in <path>"), but for a last line
// without its newline, which is a row cut short and not indexed.
Result<TranscriptLineIndex> build_line_index(const std::filesystem::path& path);

// Reads the rows of the given cards and the runtime-state rows by their
// offsets and turns them into recipes within `max_bytes`. `line_index` must
// describe the file as it is.
Result<std::pair<std::vector<TranscriptCardRecipe>, std::vector<nlohmann::json>>> read_indexed_card_recipes(
    const std::filesystem::path& transcript, const TranscriptLineIndex& line_index,
    const std::vector<uint64_t>& card_numbers, const std::vector<uint64_t>& runtime_state_rows, uint64_t max_bytes);

// The indexes of recently used conversations, least recently used dropped
// first once their estimated size passes the budget. Entries are shared: one
// dropped while a reader holds it stays alive for that reader. An entry is
// only changed by the holder of its conversation's lock.
class TranscriptIndexCache {
public:
    // Measured: a 200 MB transcript of 240,000 rows, each a card of its own,
    // indexes to about 80 MiB; a conversation of a few thousand rows to well
    // under 1 MiB. The budget keeps the indexes of many ordinary
    // conversations ready, and always the most recent one whatever its size,
    // while bounding what a long-running server holds; a dropped index costs
    // a rebuild (about 1.4 s for those 200 MB) at its next use.
    static constexpr uint64_t default_budget = 64ull << 20;

    explicit TranscriptIndexCache(uint64_t budget = default_budget) : budget_(budget) {}

    // The entry of a conversation, marked as just used; null when absent.
    std::shared_ptr<TranscriptLineIndex> find(const std::string& id);
    // Stores an entry (replacing any), marks it used and trims the others.
    void put(const std::string& id, std::shared_ptr<TranscriptLineIndex> entry);
    // Takes the new size of an entry that grew, if it is still cached.
    void resized(const std::string& id, const TranscriptLineIndex& entry);
    void erase(const std::string& id);

    void set_budget(uint64_t bytes);
    // Cached conversations, most recently used first, and their total bytes.
    std::vector<std::string> ids() const;
    uint64_t bytes() const;

private:
    struct Slot {
        std::shared_ptr<TranscriptLineIndex> entry;
        uint64_t bytes = 0;
        std::list<std::string>::iterator position;
    };
    // Drops least recently used entries until the total fits, never the most
    // recent one (a single conversation larger than the budget stays usable).
    void trim();

    mutable std::mutex mutex_;
    uint64_t budget_;
    uint64_t total_ = 0;
    std::list<std::string> order_;  // most recently used first
    std::unordered_map<std::string, Slot> slots_;
};

}  // namespace zel::server
