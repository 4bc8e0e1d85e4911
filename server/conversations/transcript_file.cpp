/*
 * Reads and appends a conversation's JSONL transcript. LineReader pulls the file through a buffer
 * with pread and hands out lines as views into that buffer. whole_rows_end finds where the whole
 * rows stop: a last line without its newline that ends inside a string or container, or does not
 * parse, is a row a killed writer cut short. Appending first cuts such a row off, and opening a
 * TranscriptRowReader stops before it. The reader then yields the non-blank UTF-8 lines, parses
 * them and writes them back compactly as the body of a JSON array.
 */
#include "server/conversations/transcript_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/conversations/conversations_log.hpp"
#include "server/conversations/json_text.hpp"
#include "server/conversations/transcript_card_projection.hpp"
#include "server/conversations/store_util.hpp"

namespace zel::server {
namespace {

using namespace store_util;

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

}  // namespace

// --- lines ----------------------------------------------------------------------

void LineReader::seek(uint64_t offset) {
    pos_ = offset;
    // The buffer and the scan mark are dropped, so the next call reads afresh from `offset`.
    // eof_at_ is kept, since it is an absolute offset.
    buf_.clear();
    head_ = 0;
    scanned_ = 0;
}

// The line is a view into buf_, good only until the next call. `consumed` counts the newline too,
// so a final line without one has consumed == line.size(). Returns false at the end, or on a read
// error with `err` set.
bool LineReader::next(std::string_view& line, uint64_t& consumed, int& err) {
    err = 0;
    for (;;) {
        const char* start = buf_.data() + head_;
        size_t avail = buf_.size() - head_;
        // scanned_ is how far the buffered tail has already been searched. After a read only the
        // new bytes are searched: with 60 bytes buffered and no newline, the next search starts at
        // byte 60.
        if (const void* nl = std::memchr(start + scanned_, '\n', avail - scanned_)) {
            size_t len = static_cast<const char*>(nl) - start;
            line = std::string_view(start, len);
            consumed = len + 1;
            head_ += len + 1;
            pos_ += len + 1;
            scanned_ = 0;
            return true;
        }
        scanned_ = avail;
        // eof_at_ is set where a pread returned nothing. Once the buffer reaches it, the bytes
        // left are the final line without a newline, or there is nothing left.
        if (eof_at_ == pos_ + avail) {
            if (avail == 0) return false;
            line = std::string_view(start, avail);
            consumed = avail;
            head_ += avail;
            pos_ += avail;
            scanned_ = 0;
            return true;
        }
        // Keep the partial line and read more after it.
        buf_.erase(0, head_);
        head_ = 0;
        size_t old = buf_.size();
        uint64_t at = pos_ + old;
        // Reads never go past end_, so bytes beyond it look like the end of the file. With end_
        // 1000, `at` 990 and a 65536-byte chunk, want is 10. With `at` at end_, want is 0, n stays
        // 0 and the end is marked.
        size_t want = at >= end_ ? 0 : static_cast<size_t>(std::min<uint64_t>(chunk_, end_ - at));
        buf_.resize(old + want);
        ssize_t n = 0;
        if (want > 0) {
            do {
                n = ::pread(fd_, buf_.data() + old, want, static_cast<off_t>(at));
            } while (n < 0 && errno == EINTR);
        }
        // On an error the buffer shrinks back to the kept partial line, so it holds no unread
        // bytes.
        if (n < 0) {
            err = errno;
            buf_.resize(old);
            return false;
        }
        buf_.resize(old + static_cast<size_t>(n));
        if (n == 0) eof_at_ = at;
    }
}

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

bool is_blank_line(std::string_view line) {
    for (char c : line) {
        auto b = static_cast<unsigned char>(c);
        // ASCII white space (space, and tab through CR) is skipped quickly, and any other ASCII
        // byte means the line is not blank. At the first byte of 0x80 or above, the whole line
        // goes to the Unicode trim.
        if (b == ' ' || (b >= 0x09 && b <= 0x0D)) continue;
        if (b < 0x80) return false;
        return text::trim_white_space(line).empty();
    }
    return true;
}

Result<Json> parse_transcript_row(std::string_view text) { return json::parse(text); }

namespace {

// Whether the text ends inside a string or inside an object or array that is
// not closed. No JSON value does, and a killed writer nearly always leaves a
// row so: such a line is judged in one light pass, however long it is.
bool ends_inside_a_value(std::string_view text) {
    uint64_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The escaped character is skipped, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return in_string || depth > 0;
}

}  // namespace

bool is_cut_short_row(std::string_view last_line) {
    // A blank last line is no row, so nothing was cut short.
    if (is_blank_line(last_line)) return false;
    last_line = strip_line_end(last_line);
    if (ends_inside_a_value(last_line)) return true;
    // The scanner validates the whole text and builds nothing.
    TranscriptRowKeys keys;
    return !TranscriptRowKeys::parse(last_line, keys, nullptr);
}

// Returns `size` when the file ends in a newline or its last line is whole, else the offset where
// that last line starts. For example, `{"a":1}\n{"b":` is 13 bytes with its newline at index 7:
// start = 13 - (13 - 7 - 1) = 8, and `{"b":` ends inside an object, so the result is 8.
Result<uint64_t> whole_rows_end(int fd, uint64_t size) {
    auto read_at = [fd](char* out, size_t want, uint64_t at) -> Result<> {
        ssize_t n;
        do {
            n = ::pread(fd, out, want, static_cast<off_t>(at));
        } while (n < 0 && errno == EINTR);
        // A short read counts as a failure (EIO), because these bytes lie within the size given.
        if (n != static_cast<ssize_t>(want))
            return fail(os_error(n < 0 ? errno : EIO, "failed to read the transcript's end"));
        return {};
    };
    if (size == 0) return size;
    char last = '\n';
    ZEL_TRY(read_at(&last, 1, size - 1));
    if (last == '\n') return size;
    // The last line's start, a chunk at a time from the end; then the line
    // is read once, forwards, and judged once.
    std::string chunk(65536, '\0');
    uint64_t start = size;
    while (start > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), start));
        ZEL_TRY(read_at(chunk.data(), want, start - want));
        if (const void* nl = ::memrchr(chunk.data(), '\n', want)) {
            // start moves back to the byte just after the newline found, which is where the last
            // line begins.
            start -= want - (static_cast<const char*>(nl) - chunk.data()) - 1;
            break;
        }
        start -= want;
    }
    // The reader is bounded at `size`, so it cannot run past the stat taken by the caller.
    LineReader reader(fd, LineReader::whole_file_chunk, size);
    reader.seek(start);
    std::string_view line;
    uint64_t consumed = 0;
    int err = 0;
    if (!reader.next(line, consumed, err))
        return fail(os_error(err ? err : EIO, "failed to read the transcript's end"));
    return is_cut_short_row(line) ? start : size;
}

// --- counting ---------------------------------------------------------------------

uint64_t count_transcript_lines(const stdfs::path& path) {
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A file that cannot be opened, holds invalid UTF-8 or fails to read counts 0.
    if (!f) return 0;
    LineReader reader(f.get(), LineReader::whole_file_chunk);
    std::string_view line;
    uint64_t consumed = 0, count = 0;
    int err = 0;
    while (reader.next(line, consumed, err)) {
        if (!is_blank_line(line)) {
            // consumed == line.size() holds only for a final line without a newline, so only that
            // line can end the count as a row cut short.
            if (consumed == line.size() && is_cut_short_row(line)) break;
            if (!text::valid_utf8(line)) return 0;
            ++count;
        }
    }
    return err ? 0 : count;
}

// Returns the count of non-blank rows, and one past the largest order_id among rows numbered
// `from` or later. With order_ids 4 and 9 there, the second value is 10. A line that fails to
// parse but has its newline still counts as a row.
std::pair<uint64_t, uint64_t> scan_transcript_rows(const stdfs::path& path, uint64_t from) {
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return {0, 0};
    LineReader reader(f.get(), LineReader::whole_file_chunk);
    std::string_view line;
    uint64_t consumed = 0, count = 0, floor = 0;
    int err = 0;
    TranscriptRowKeys keys;
    while (reader.next(line, consumed, err)) {
        if (is_blank_line(line)) continue;
        // A last line without its newline (`consumed` counts no terminator)
        // that does not parse is a row cut short, not yet written.
        bool parsed = TranscriptRowKeys::parse(strip_line_end(line), keys, nullptr);
        if (!parsed && consumed == line.size()) break;
        if (count >= from && parsed && keys.order_id) floor = std::max(floor, sat_add(*keys.order_id, 1));
        ++count;
    }
    return {count, floor};
}

// --- appending ----------------------------------------------------------------------

namespace {

// Cuts the file of `size` bytes back to its whole rows: a row a killed writer
// left part way (the system may stop a write at any page when the process is
// killed) would otherwise end up inside the file with rows after it. The
// length afterwards.
Result<uint64_t> cut_short_row(int fd, const stdfs::path& path, uint64_t size) {
    // The whole-rows end is worked out before anything is written, so the caller's append lands
    // right after the last whole row.
    auto end = whole_rows_end(fd, size);
    if (!end) return fail(std::move(end.error().context("failed to open transcript for append")));
    // When nothing is cut short, the file is left untouched.
    if (*end == size) return size;
    if (::ftruncate(fd, static_cast<off_t>(*end)) != 0)
        return fail(os_error(errno, "failed to cut a torn row off the transcript"));
    log::warn(kConversationsLog, "cut a torn row off the end of a transcript",
              {{"path", path.string()}, {"bytes", std::to_string(size - *end)}});
    return *end;
}

}  // namespace

// Returns the length before and after the cut. A missing transcript gives (0, 0) rather than an
// error.
Result<std::pair<uint64_t, uint64_t>> cut_short_row_off(const stdfs::path& dir) {
    stdfs::path path = dir / "transcript.jsonl";
    UniqueFd f(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!f) {
        if (errno == ENOENT) return std::make_pair(uint64_t{0}, uint64_t{0});
        return fail(os_error(errno, "failed to open transcript for append"));
    }
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return fail(os_error(errno, "failed to open transcript for append"));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    auto cut = cut_short_row(f.get(), path, size);
    if (!cut) return fail(std::move(cut.error()));
    return std::make_pair(size, *cut);
}

Result<std::pair<uint64_t, uint64_t>> append_transcript_rows(const stdfs::path& dir,
                                                             const std::vector<std::string>& texts) {
    if (auto r = fs::create_dirs(dir, 0700); !r)
        return fail(std::move(r.error().context("failed to create conversation dir " + dir.string())));
    stdfs::path path = dir / "transcript.jsonl";
    // With O_APPEND every write lands at the current end, which after the cut is the length of the
    // whole rows.
    UniqueFd f(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!f) return fail(os_error(errno, "failed to open transcript for append"));
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return fail(os_error(errno, "failed to open transcript for append"));
    auto whole = cut_short_row(f.get(), path, static_cast<uint64_t>(st.st_size));
    if (!whole) return fail(std::move(whole.error()));
    const uint64_t size = *whole;
    // A last line left without its newline is a whole row (written by hand):
    // it gets its newline.
    bool torn = false;
    if (size > 0) {
        char last = '\n';
        // If this pread fails, torn stays false and no newline is added.
        if (::pread(f.get(), &last, 1, static_cast<off_t>(size - 1)) == 1) torn = last != '\n';
    }
    std::string buf;
    // All rows go into one buffer, so they are sent in a single write.
    size_t total = torn ? 1 : 0;
    for (const auto& t : texts) total += t.size() + 1;
    buf.reserve(total);
    if (torn) buf += '\n';
    for (const auto& t : texts) {
        buf += t;
        buf += '\n';
    }
    ssize_t n;
    do {
        n = ::write(f.get(), buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(buf.size())) {
        int err = n < 0 ? errno : EIO;
        // After a short write the file is cut back to its length before the append, dropping any
        // part row and the added newline too. If that cut fails it is only logged, and the error
        // returned is the write's.
        if (::ftruncate(f.get(), static_cast<off_t>(size)) != 0)
            log::warn(kConversationsLog, "failed to cut a transcript back after a failed append",
                      {{"error", Error::from_errno(errno).full()}, {"path", path.string()}});
        return fail(os_error(err, "failed to append transcript row"));
    }
    // One sync for the whole append, before the record that counts its rows
    // is written. The rows are in the file either way, so a failed sync is
    // only logged.
    if (::fdatasync(f.get()) != 0)
        log::warn(kConversationsLog, "failed to sync an appended transcript",
                  {{"error", Error::from_errno(errno).full()}, {"path", path.string()}});
    // The second value is where the first new row begins: one byte later when a newline was added
    // first.
    return std::make_pair(size, size + (torn ? 1 : 0));
}

// --- reading --------------------------------------------------------------------------

TranscriptRowReader::TranscriptRowReader(UniqueFd fd, uint64_t length, stdfs::path path)
    : fd_(std::move(fd)), length_(length), path_(std::move(path)), reader_(fd_.get(), 65536, length) {
    // A reader without a file (the transcript did not exist) starts done and yields no rows.
    done_ = !fd_;
}

Result<TranscriptRowReader> TranscriptRowReader::open(const stdfs::path& path) {
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) {
        // A missing transcript reads as an empty one, not as an error.
        if (errno == ENOENT) return TranscriptRowReader(UniqueFd(), 0, path);
        return fail(os_error(errno, "failed to read transcript " + path.string()));
    }
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return fail(os_error(errno, "failed to read transcript " + path.string()));
    // The length stops before a row cut short, so the reader never yields one.
    auto length = whole_rows_end(f.get(), static_cast<uint64_t>(st.st_size));
    if (!length) return fail(std::move(length.error().context("failed to read transcript " + path.string())));
    return TranscriptRowReader(std::move(f), *length, path);
}

Result<std::optional<std::string_view>> TranscriptRowReader::next_line() {
    using Line = std::optional<std::string_view>;
    while (!done_) {
        std::string_view line;
        uint64_t consumed = 0;
        int err = 0;
        if (!reader_.next(line, consumed, err)) {
            done_ = true;
            if (err) return fail(os_error(err, "failed to read transcript " + path_.string()));
            break;
        }
        line = strip_line_end(line);
        // Invalid UTF-8 fails the whole read here, where counting returns 0 instead.
        if (!text::valid_utf8(line))
            return fail(caused("stream did not contain valid UTF-8", "failed to read transcript " + path_.string()));
        if (is_blank_line(line)) continue;
        return Line(line);
    }
    return Line();
}

Result<std::optional<Json>> TranscriptRowReader::next_row() {
    using Row = std::optional<Json>;
    auto line = next_line();
    if (!line) return fail(std::move(line.error()));
    if (!*line) return Row();
    auto row = parse_transcript_row(**line);
    if (!row) return fail(std::move(row.error().context("invalid transcript JSONL row")));
    return Row(std::move(*row));
}

// Adds rows, separated by commas, until `out` reaches `budget`. The budget is checked before each
// row, so `out` can pass it by one row. first_ lasts across calls, so successive calls continue
// one list. Returns whether any row was added: false when `out` was already at budget or the rows
// had run out.
Result<bool> TranscriptRowReader::append_rows_json(std::string& out, size_t budget) {
    bool any = false;
    while (out.size() < budget) {
        auto row = next_row();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        if (!first_) out += ',';
        first_ = false;
        // Rows are written back in the store's own form, whatever spacing or
        // key order a hand edit left in the file.
        JsonWriter w(out, -1);
        w.value(**row, 0);
        if (!w.ok()) return fail(w.error());
        any = true;
    }
    return any;
}

}  // namespace zel::server
