// A conversation's transcript.jsonl: one compact JSON object per line. Rows
// are appended whole and never changed; lines that are blank are no rows. A
// last line without its newline is either a whole row (a hand edit), which
// gets its newline before the next append, or a row a killed writer left part
// way, which reads take as not written yet and the next append cuts off.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace zel::server {

// Reads lines of a file through a buffer, from any offset, up to an end
// offset fixed when it is made (the end of the file by default).
class LineReader {
public:
    static constexpr uint64_t to_end_of_file = std::numeric_limits<uint64_t>::max();
    // The buffer for a pass over a whole transcript.
    static constexpr size_t whole_file_chunk = 1 << 20;

    explicit LineReader(int fd, size_t chunk = 65536, uint64_t end = to_end_of_file)
        : fd_(fd), chunk_(chunk), end_(end) {}

    void seek(uint64_t offset);
    uint64_t position() const { return pos_; }

    // The next line without its "\n"; `consumed` is its length with the
    // terminator. False at the end; errno set in `err` on a read error.
    bool next(std::string_view& line, uint64_t& consumed, int& err);

private:
    int fd_;
    size_t chunk_;
    uint64_t end_;
    std::string buf_;
    size_t head_ = 0;
    size_t scanned_ = 0;  // bytes after head_ known to hold no line feed
    uint64_t pos_ = 0;
    uint64_t eof_at_ = to_end_of_file;
};

// The line without the "\r" and "\n" at its end.
std::string_view strip_line_end(std::string_view line);
// Whether a line holds nothing but white space (and so is no row).
bool is_blank_line(std::string_view line);
// One row's text parsed through the depth-limited reader; the error is the
// parser's message.
Result<nlohmann::json> parse_transcript_row(std::string_view text);
// Whether the last line of a file, read without a newline after it, is a row
// a killed writer left part way: neither blank nor one whole JSON value.
bool is_cut_short_row(std::string_view last_line);
// The length of a transcript of `size` bytes without a last row cut short:
// where that row starts, or `size` when the file ends on a whole row.
Result<uint64_t> whole_rows_end(int fd, uint64_t size);

// Rows of a transcript file (lines that are not blank, without a last row cut
// short); 0 when it cannot be read.
uint64_t count_transcript_lines(const std::filesystem::path& path);
// Reads the file without an index, skipping rows that do not parse but not
// counting a last row cut short: the count of rows, and one more than the
// largest order_id among rows from `from` on.
std::pair<uint64_t, uint64_t> scan_transcript_rows(const std::filesystem::path& path, uint64_t from);

// Cuts a last row that a killed writer left part way off <dir>/transcript.jsonl,
// so that the counters reckoned next count whole rows only. The file's length
// before and after (equal when nothing was cut; both 0 when it is missing).
Result<std::pair<uint64_t, uint64_t>> cut_short_row_off(const std::filesystem::path& dir);

// Appends rows (their compact texts) to <dir>/transcript.jsonl in one write
// and one sync, after giving a last line without its newline one (a whole
// row) or cutting it off (a row a killed writer left part way); the folder
// and file are made when missing; the file is cut back to its old length when
// the write fails.
// Returns the file's old length and the offset of the first row.
Result<std::pair<uint64_t, uint64_t>> append_transcript_rows(const std::filesystem::path& dir,
                                                             const std::vector<std::string>& texts);

// Reads the rows of a transcript as it was when opened, one at a time or a
// bounded piece at a time, holding no more than one row and one piece.
// Rows appended after opening are not read, so no lock is needed while
// reading: appends never change bytes already in the file.
class TranscriptRowReader {
public:
    // Opens the transcript and fixes the length to read, without a last row
    // cut short (the next append cuts it off and writes over its bytes); the
    // caller holds the conversation's lock so that no append is half-way. A
    // missing file reads as no rows.
    static Result<TranscriptRowReader> open(const std::filesystem::path& path);

    // The next row, or nothing after the last.
    Result<std::optional<nlohmann::json>> next_row();
    // Appends the next rows as compact JSON to `out`, a comma before each but
    // the very first row read, until `out` holds at least `budget` bytes or
    // the rows are done. False when no row was left to append.
    Result<bool> append_rows_json(std::string& out, size_t budget);

    bool done() const { return done_; }
    // The length of the transcript when it was opened.
    uint64_t length() const { return length_; }

private:
    TranscriptRowReader(UniqueFd fd, uint64_t length, std::filesystem::path path);
    // The next row's text, or nothing at the end.
    Result<std::optional<std::string_view>> next_line();

    UniqueFd fd_;
    uint64_t length_ = 0;
    std::filesystem::path path_;
    LineReader reader_;
    bool done_ = false;
    bool first_ = true;
};

}  // namespace zel::server
