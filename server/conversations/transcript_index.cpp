/*
 * Builds, extends and caches the in-memory index of a transcript and reads card rows through it.
 * build_line_index scans the file in chunks, records where each non-blank row starts, feeds each
 * row's keys into the card index, tracks order_id_floor and notes a last row cut short; add_rows
 * extends an index after an append. read_indexed_card_recipes uses the offsets to read only the
 * rows that the requested cards and runtime state need, in file order, then assembles each card's
 * events under a per-card limit and a total budget. TranscriptIndexCache keeps shared entries in a
 * most-recent-first list keyed by conversation id, with byte totals guarded by one mutex.
 */
#include "server/conversations/transcript_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/allocator.hpp"
#include "base/fd.hpp"
#include "server/conversations/json_text.hpp"
#include "server/conversations/shell_output.hpp"
#include "server/conversations/transcript_file.hpp"
#include "server/conversations/store_util.hpp"

namespace zel::server {
namespace {

using namespace store_util;

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// A card whose summed event sizes pass this is replaced by a single error event.
constexpr uint64_t kCardByteLimit = 1048576;
// The starting read buffer; it doubles whenever one line fills it.
constexpr size_t kReadChunk = 1 << 20;

// A build sizes its tables from the rows read so far, as if the rest of the
// file held rows of the same mean length. Lengths change along a transcript
// (many short rows, then long tool output), so that guess is trusted only so
// far at a time: the tables get room for at most this many times the rows
// read, and are sized again from the longer sample once they fill. A file of
// even rows is sized once or twice; one whose short rows come first reserves
// no more than this many times their tables.
constexpr double kSizingStep = 32;

// Sizes the entry's tables for the rows after the first `scanned` bytes of
// the file, when they are about full.
void size_for_rest(TranscriptLineIndex& entry, uint64_t scanned) {
    auto& offsets = entry.row_offsets;
    const size_t rows = offsets.size();
    // Nothing is done before any row or byte is seen (this avoids a division by zero), or while
    // the offsets fill less than three quarters of their room: with a capacity of 1024, rows below
    // 768 return here.
    if (rows == 0 || scanned == 0 || rows < offsets.capacity() - offsets.capacity() / 4) return;
    // The ratio of the whole file to the part scanned: 1 MiB scanned of a 64 MiB file gives 64.
    const double rest = static_cast<double>(entry.file_size) / static_cast<double>(scanned);
    // The margin of an earlier guess still holds the rows a longer sample
    // foresees: sizing again would copy the tables for nothing.
    if (static_cast<double>(rows) * rest <= static_cast<double>(offsets.capacity())) return;
    // Within two steps of the end the whole guess is taken, rather than a
    // step that falls just short and is followed by a tiny one.
    const double factor = rest * 1.0625 <= 2 * kSizingStep ? rest * 1.0625 : kSizingStep;
    // With rest 64, 68 passes 64, so the factor is 32; 768 rows then want 768 * 32 + 16 = 24592.
    // With rest 40 the factor is 42.5. The +16 keeps a tiny sample from reserving almost nothing.
    const size_t want = static_cast<size_t>(static_cast<double>(rows) * factor) + 16;
    if (want <= offsets.capacity()) return;
    offsets.reserve(want);
    // The advice follows the reserve because growing past capacity moves the offsets into a new
    // buffer.
    advise_huge_pages(offsets.data(), offsets.capacity() * sizeof(uint64_t));
    // The card tables grow by the same factor so they keep pace with the offsets.
    entry.transcript_cards.reserve_growth(factor);
}

}  // namespace

// --- the line index ---------------------------------------------------------------

uint64_t TranscriptLineIndex::approx_bytes() const {
    // Capacity, not size, is charged, so reserved but unused room counts against the cache budget.
    return sizeof(*this) + row_offsets.capacity() * sizeof(uint64_t) + transcript_cards.approx_bytes();
}

void TranscriptLineIndex::add_rows(uint64_t first_offset, const std::vector<uint64_t>& lengths, const Json* rows) {
    uint64_t offset = first_offset;
    for (size_t i = 0; i < lengths.size(); ++i) {
        uint64_t n = row_offsets.size();
        row_offsets.push_back(offset);
        // Keys are taken from the parsed rows, so `rows` must hold at least lengths.size() values.
        auto keys = TranscriptRowKeys::from_json(rows[i]);
        transcript_cards.apply_keys(n, keys);
        // A row with order_id 7 lifts the floor to at least 8; sat_add keeps the maximum value
        // from wrapping to 0.
        if (keys.order_id) order_id_floor = std::max(order_id_floor, sat_add(*keys.order_id, 1));
        // Each row takes its text length plus one byte for its newline.
        offset = sat_add(offset, sat_add(lengths[i], 1));
    }
    file_size = offset;
    // A part-way row is cut off before an append writes, so none is left after these rows.
    cut_short_bytes = 0;
}

Result<TranscriptLineIndex> build_line_index(const stdfs::path& path) {
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return fail(os_error(errno, "failed to open transcript " + path.string()));
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return fail_errno(errno);
    TranscriptLineIndex entry;
    // The length is fixed here: `remaining` is measured against it, so bytes appended during the
    // scan are not read.
    entry.file_size = static_cast<uint64_t>(st.st_size);
    std::string buf(kReadChunk, '\0');
    size_t have = 0;
    uint64_t base = 0;  // file offset of buf[0]
    // Rows are applied one behind the scan: the table slot of the row just
    // scanned loads while the row before it is applied, so in a large index
    // the lookups seldom wait on memory.
    struct ScannedRow {
        TranscriptRowKeys keys;
        TranscriptCardIndex::RowCard card;
    };
    // Two slots suffice: row n is parsed into one while row n - 1 still waits in the other to be
    // applied.
    std::array<ScannedRow, 2> scanned;  // row n in scanned[n % 2]
    auto apply_row = [&](uint64_t n) {
        entry.transcript_cards.apply_keys(n, scanned[n % 2].keys, scanned[n % 2].card);
    };
    std::string parse_error;
    auto handle = [&](uint64_t offset, std::string_view line, bool unterminated = false) -> Result<> {
        // Blank lines take no row number, so row numbers index row_offsets directly.
        if (is_blank_line(line)) return {};
        line = strip_line_end(line);
        uint64_t n = entry.row_offsets.size();
        ScannedRow& row = scanned[n % 2];
        if (!TranscriptRowKeys::parse(line, row.keys, &parse_error)) {
            // A last line without its newline that is no JSON is a row cut
            // short (is_cut_short_row): not written yet.
            if (unterminated) {
                // With a 1000-byte file whose last line starts at 970, 30 bytes are cut short and
                // no offset is recorded for them.
                entry.cut_short_bytes = entry.file_size - offset;
                return {};
            }
            return fail(caused(parse_error, "invalid transcript JSONL row in " + path.string()));
        }
        TranscriptCardIndex::locate(n, row.keys, row.card);
        entry.transcript_cards.prefetch(row.card);
        // Row 0 has no row before it; the last row is applied after the loop ends.
        if (n > 0) apply_row(n - 1);
        if (row.keys.order_id) entry.order_id_floor = std::max(entry.order_id_floor, sat_add(*row.keys.order_id, 1));
        entry.row_offsets.push_back(offset);
        return {};
    };
    for (;;) {
        uint64_t remaining = entry.file_size - std::min(entry.file_size, base + have);
        // Reads are bounded by the free buffer and by the bytes left before the fixed length.
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size() - have, remaining));
        ssize_t n = 0;
        // want is 0 only once everything up to the fixed length is buffered, since a full buffer
        // is doubled below; n then stays 0 and marks the end.
        if (want > 0) {
            do {
                n = ::read(f.get(), buf.data() + have, want);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return fail(os_error(errno, "failed to read transcript " + path.string()));
        }
        have += static_cast<size_t>(n);
        // A read of 0 also ends the scan, so a file that shrank stops early.
        bool eof = n == 0 || base + have >= entry.file_size;
        size_t pos = 0;
        while (pos < have) {
            const void* nl = std::memchr(buf.data() + pos, '\n', have - pos);
            if (!nl) break;
            size_t end = static_cast<const char*>(nl) - buf.data();
            ZEL_TRY(handle(base + pos, std::string_view(buf.data() + pos, end - pos)));
            pos = end + 1;
        }
        if (eof) {
            // Bytes after the last newline form a line without its newline, which handle may take
            // as a row cut short.
            if (pos < have) ZEL_TRY(handle(base + pos, std::string_view(buf.data() + pos, have - pos), true));
            if (!entry.row_offsets.empty()) apply_row(entry.row_offsets.size() - 1);
            break;
        }
        // Sizing uses only the bytes through the last complete line.
        size_for_rest(entry, base + pos);
        if (pos > 0) {
            // The unfinished line is moved to the front so the next read appends to it.
            std::memmove(buf.data(), buf.data() + pos, have - pos);
            base += pos;
            have -= pos;
        }
        // A buffer holding one line and no newline is doubled: at 1 MiB it becomes 2 MiB, so the
        // line can be read whole.
        if (have == buf.size()) buf.resize(buf.size() * 2);
    }
    // What the cache budgets with is the tables' room: room a guess left
    // unused would count, and push out other conversations' indexes.
    give_back_room(entry.row_offsets);
    entry.transcript_cards.give_back_room();
    return entry;
}

Result<std::pair<std::vector<TranscriptCardRecipe>, std::vector<Json>>> read_indexed_card_recipes(
    const stdfs::path& transcript, const TranscriptLineIndex& line_index, const std::vector<uint64_t>& card_numbers,
    const std::vector<uint64_t>& runtime_state_rows, uint64_t max_bytes) {
    const auto& cards = line_index.transcript_cards;
    std::vector<IndexedCardRecipe> recipes;
    recipes.reserve(card_numbers.size());
    for (uint64_t number : card_numbers) {
        auto recipe = cards.indexed_recipe(number);
        // An unknown card number fails the whole call.
        if (!recipe) return fail("transcript card index missing card " + std::to_string(number));
        recipes.push_back(std::move(*recipe));
    }
    std::vector<uint64_t> rows = runtime_state_rows;
    for (const auto& r : recipes)
        for (const auto& e : r.events)
            if (e.is_row()) rows.push_back(e.row);
    // Sorting and deduplicating lets rows be read in ascending offset order, once each.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    std::unordered_map<uint64_t, std::pair<Json, uint64_t>> kept;
    kept.reserve(rows.size());
    if (!rows.empty()) {
        UniqueFd f(::open(transcript.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f) return fail(os_error(errno, "failed to open transcript " + transcript.string()));
        LineReader reader(f.get());
        for (uint64_t row : rows) {
            if (row >= line_index.row_offsets.size())
                return fail("transcript line index out of bounds: " + std::to_string(row));
            uint64_t offset = line_index.row_offsets[row];
            // Adjacent rows need no seek: the reader already stands where the previous line ended.
            if (offset != reader.position()) reader.seek(offset);
            std::string_view line;
            uint64_t consumed = 0;
            int err = 0;
            if (!reader.next(line, consumed, err)) {
                if (err) return fail(os_error(err, "failed to read transcript " + transcript.string()));
                return fail(caused("unexpected end of file", "failed to read transcript " + transcript.string()));
            }
            auto value = parse_transcript_row(strip_line_end(line));
            if (!value)
                return fail(std::move(value.error().context("invalid transcript JSONL row in " + transcript.string())));
            // A row's size in the budget starts as its length in the file, newline included.
            kept.emplace(row, std::make_pair(std::move(*value), consumed));
        }
    }

    std::vector<TranscriptCardRecipe> out;
    out.reserve(recipes.size());
    uint64_t total = 0;
    auto over_budget = [&]() {
        return fail("card projection exceeds max_bytes (" + std::to_string(total) + " > " + std::to_string(max_bytes) +
                    "); increase the projection byte budget");
    };
    for (auto& recipe : recipes) {
        uint64_t card_bytes = 0;
        std::vector<Json> events;
        events.reserve(recipe.events.size());
        // A per-event allowance for the projection metadata, counted on top of each event's own
        // size.
        uint64_t per_event = 256 + recipe.card_id.size() + (recipe.parent_card_id ? recipe.parent_card_id->size() : 0);
        for (const auto& event : recipe.events) {
            Json value;
            uint64_t size = 0;
            if (event.is_row()) {
                auto it = kept.find(event.row);
                if (it == kept.end()) return fail("transcript line value missing: " + std::to_string(event.row));
                value = std::move(it->second.first);
                size = it->second.second;
                kept.erase(it);
                // When the projected value holds shell_output, its size is taken from its compact
                // text instead of its file bytes.
                ZEL_TRY(ShellOutputStore::project_legacy(transcript, event.row, value));
                if (value.is_object() && value.contains("shell_output")) {
                    auto text = compact_json_text(value);
                    size = text ? text->size() : size;
                }
            } else {
                value = *event.synthetic;
                auto text = compact_json_text(value);
                size = text ? text->size() : 0;
            }
            events.push_back(apply_projection_metadata(std::move(value), recipe.card_id, recipe.card_index,
                                                       recipe.version, event.op, recipe.parent_card_id));
            card_bytes = sat_add(card_bytes, sat_add(size, per_event));
        }
        std::string family = recipe.family;
        // An oversized card keeps its id, index and version but carries only the error event,
        // counted at that event's text size.
        if (card_bytes > kCardByteLimit) {
            Json error = {
                {"role", "error"},
                {"message", "Transcript card " + std::to_string(recipe.card_index) +
                                " was omitted because its stored payload is " + std::to_string(card_bytes) +
                                " bytes, above the " + std::to_string(kCardByteLimit) + " byte per-card safety limit."},
                {"error_type", "transcript_projection"},
                {"code", "projection_card_too_large"},
                {"source", "transcript_projection"},
                {"original_bytes", card_bytes},
                {"max_bytes", kCardByteLimit},
            };
            error = apply_projection_metadata(std::move(error), recipe.card_id, recipe.card_index, recipe.version,
                                              CardOp::create, recipe.parent_card_id);
            auto text = compact_json_text(error);
            card_bytes = text ? text->size() : 0;
            events.clear();
            events.push_back(std::move(error));
            family = "error";
        }
        total = sat_add(total, card_bytes);
        // The total runs across all cards and then the runtime rows; passing max_bytes fails the
        // whole call with no partial result.
        if (total > max_bytes) return over_budget();
        TranscriptCardRecipe card;
        card.card_id = std::move(recipe.card_id);
        card.card_index = recipe.card_index;
        card.version = recipe.version;
        card.family = std::move(family);
        card.parent_card_id = std::move(recipe.parent_card_id);
        card.events = std::move(events);
        out.push_back(std::move(card));
    }
    std::vector<Json> runtime;
    runtime.reserve(runtime_state_rows.size());
    for (uint64_t row : runtime_state_rows) {
        auto it = kept.find(row);
        if (it == kept.end()) return fail("transcript runtime-state line missing: " + std::to_string(row));
        total = sat_add(total, it->second.second);
        if (total > max_bytes) return over_budget();
        runtime.push_back(std::move(it->second.first));
        kept.erase(it);
    }
    return std::make_pair(std::move(out), std::move(runtime));
}

// --- the cache ------------------------------------------------------------------------

std::shared_ptr<TranscriptLineIndex> TranscriptIndexCache::find(const std::string& id) {
    std::lock_guard guard(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return nullptr;
    // splice moves the id to the front without invalidating the list iterator kept in its slot.
    order_.splice(order_.begin(), order_, it->second.position);
    return it->second.entry;
}

void TranscriptIndexCache::put(const std::string& id, std::shared_ptr<TranscriptLineIndex> entry) {
    uint64_t bytes = entry->approx_bytes();
    std::lock_guard guard(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) {
        order_.push_front(id);
        // A new slot starts at 0 bytes so that the total update below serves new and replaced
        // entries alike.
        it = slots_.emplace(id, Slot{nullptr, 0, order_.begin()}).first;
    } else {
        order_.splice(order_.begin(), order_, it->second.position);
    }
    // Replacing a 10-byte entry with a 30-byte one adds 20.
    total_ = total_ - it->second.bytes + bytes;
    it->second.entry = std::move(entry);
    it->second.bytes = bytes;
    trim();
}

void TranscriptIndexCache::resized(const std::string& id, const TranscriptLineIndex& entry) {
    uint64_t bytes = entry.approx_bytes();
    std::lock_guard guard(mutex_);
    auto it = slots_.find(id);
    // A size reported for an entry that has since been replaced or erased is ignored.
    if (it == slots_.end() || it->second.entry.get() != &entry) return;
    total_ = total_ - it->second.bytes + bytes;
    it->second.bytes = bytes;
    trim();
}

void TranscriptIndexCache::erase(const std::string& id) {
    std::lock_guard guard(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    total_ -= it->second.bytes;
    order_.erase(it->second.position);
    slots_.erase(it);
}

void TranscriptIndexCache::set_budget(uint64_t bytes) {
    std::lock_guard guard(mutex_);
    budget_ = bytes;
    trim();
}

std::vector<std::string> TranscriptIndexCache::ids() const {
    std::lock_guard guard(mutex_);
    return {order_.begin(), order_.end()};
}

uint64_t TranscriptIndexCache::bytes() const {
    std::lock_guard guard(mutex_);
    return total_;
}

void TranscriptIndexCache::trim() {
    // order_ and slots_ hold the same ids, so the find on the back always succeeds; the front
    // entry is never dropped.
    while (total_ > budget_ && order_.size() > 1) {
        auto it = slots_.find(order_.back());
        total_ -= it->second.bytes;
        slots_.erase(it);
        order_.pop_back();
    }
}

}  // namespace zel::server
