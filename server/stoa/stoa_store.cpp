// The message log's store: the file, its index, appends, reads, deletes, the
// numbering repair, and the shared check for changes made by other programs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/async.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/stoa/stoa_channel.hpp"

namespace zel::server {

namespace asio = boost::asio;
using json = nlohmann::json;
using stoa_detail::Channel;

// --- Lines -------------------------------------------------------------------------

namespace {

constexpr std::string_view kStoreTarget = "zel_server::stoa";
constexpr std::string_view kFileName = "agent_chat.log.jsonl";
constexpr size_t kChunk = 1 << 20;
// How often the shared check looks at the file while long polls wait.
constexpr auto kCheckEvery = std::chrono::milliseconds(500);

// The record on a trimmed line, or nothing for a line a reader skips. A line
// may have been written by anyone, so it is read depth-limited: deeper
// documents are not records (and would not be safe to copy or write out).
std::optional<json> parse_record(std::string_view line) {
    if (line.empty() || line.starts_with("\xef\xbb\xbf") || !text::valid_utf8(line)) return std::nullopt;
    auto value = zel::json::parse(line);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

std::optional<int64_t> as_i64(const json& value) {
    if (value.is_number_unsigned()) {
        auto n = value.get<uint64_t>();
        if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n);
        return std::nullopt;
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

// What the index keeps of one record's line.
struct Entry {
    uint64_t offset = 0;  // of the trimmed line
    uint64_t length = 0;
    int64_t num = 0;
    bool numbered = false;  // "msg_num" is an integer that fits 64 signed bits
    bool has_key = false;   // "msg_num" is there at all
    bool canonical = false; // the line is exactly the record's compact form
};

Entry entry_for(const json& record, std::string_view line, uint64_t offset) {
    Entry e;
    e.offset = offset;
    e.length = line.size();
    if (auto it = record.find("msg_num"); it != record.end()) {
        e.has_key = true;
        if (auto n = as_i64(*it)) {
            e.numbered = true;
            e.num = *n;
        }
    }
    auto line_of = stoa::record_line(record);
    e.canonical = line_of && *line_of == line;
    return e;
}

// Identity, size and times of the file: when all are unchanged, the index
// still describes it.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) {
    return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// Makes `s` `size` bytes long without clearing them first; the caller fills
// them.
void grow_uninitialized(std::string& s, size_t size) {
    s.resize_and_overwrite(size, [](char*, size_t n) { return n; });
}

Result<> pread_all(int fd, char* out, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) return fail("file ended early");
        done += static_cast<size_t>(n);
    }
    return {};
}

// Calls `line_fn(trimmed line, offset of it)` for every line of the first
// `size` bytes of `fd`, in order; the last line may lack its "\n".
template <class F>
Result<> for_each_line(int fd, uint64_t size, F&& line_fn) {
    std::string carry;      // the start of a line that crosses a chunk
    uint64_t carry_at = 0;  // its offset
    std::string chunk;
    for (uint64_t pos = 0; pos < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - pos));
        grow_uninitialized(chunk, n);
        if (auto r = pread_all(fd, chunk.data(), n, pos); !r) return r;
        std::string_view rest = chunk;
        uint64_t at = pos;
        for (;;) {
            size_t nl = rest.find('\n');
            if (nl == std::string_view::npos) break;
            std::string_view line = rest.substr(0, nl);
            uint64_t line_at = at;
            if (!carry.empty()) {
                carry.append(line);
                line = carry;
                line_at = carry_at;
            }
            auto trimmed = text::trim_white_space(line);
            if (!trimmed.empty()) line_fn(trimmed, line_at + static_cast<uint64_t>(trimmed.data() - line.data()));
            carry.clear();
            rest.remove_prefix(nl + 1);
            at += nl + 1;
        }
        if (!rest.empty()) {
            if (carry.empty()) carry_at = at;
            carry.append(rest);
        }
        pos += n;
    }
    if (!carry.empty()) {
        auto trimmed = text::trim_white_space(carry);
        if (!trimmed.empty()) line_fn(trimmed, carry_at + static_cast<uint64_t>(trimmed.data() - carry.data()));
    }
    return {};
}

}  // namespace

// --- Store -------------------------------------------------------------------------

struct StoaStore::Inner {
    std::filesystem::path path;
    std::shared_ptr<stoa_detail::Channel> channel = std::make_shared<stoa_detail::Channel>();

    std::mutex mutex;
    // The index; guarded by the mutex.
    bool indexed = false;
    Stamp stamp;
    std::vector<Entry> entries;
    size_t unkeyed = 0;  // records without "msg_num"
    std::optional<int64_t> max_num;
    bool ends_with_newline = true;
    // How often the file was indexed from disk rather than from our own
    // writes: a change here may have brought records nobody was told about,
    // so each one is announced to the long polls.
    uint64_t reloads = 0;
    // The file appends write to, kept open from one append to the next:
    // opening it cost more than the write itself. It is used only while the
    // path still names the same file, since another program may replace or
    // remove it between appends.
    UniqueFd append_fd;
    dev_t append_dev = 0;
    ino_t append_ino = 0;

    ~Inner() { channel->close(); }

    std::string shown() const { return path.string(); }
    Error file_error(int err, std::string_view what) const {
        return Error::from_errno(err).context(std::string(what) + " " + shown());
    }

    void forget() {
        indexed = false;
        entries.clear();
        unkeyed = 0;
        max_num.reset();
        ends_with_newline = true;
    }

    void add(const Entry& e) {
        if (!e.has_key) ++unkeyed;
        if (e.numbered) max_num = max_num ? std::max(*max_num, e.num) : e.num;
        entries.push_back(e);
    }

    // Opens the file for reading; nothing when it is missing.
    Result<UniqueFd> open_for_read() {
        UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f) {
            if (errno == ENOENT || errno == ENOTDIR) {
                forget();
                return UniqueFd();
            }
            return std::unexpected(file_error(errno, "failed to open stoa"));
        }
        return f;
    }

    // Opens the file for appending, creating it (and its folder) if missing.
    Result<UniqueFd> open_for_append() {
        for (int attempt = 0;; ++attempt) {
            UniqueFd f(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
            if (f) return f;
            if ((errno != ENOENT && errno != ENOTDIR) || attempt > 0)
                return std::unexpected(file_error(errno, "failed to open stoa"));
            auto dir = path.parent_path();
            if (auto made = fs::create_dirs(dir, 0700); !made)
                return std::unexpected(std::move(made.error()).context("failed to create stoa dir " + dir.string()));
        }
    }

    // Brings the index up to date with the open file.
    Result<> sync(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(file_error(errno, "failed to read stoa"));
        Stamp now = stamp_of(st);
        if (indexed && now == stamp) return {};
        forget();
        ++reloads;
        uint64_t size = static_cast<uint64_t>(st.st_size);
        auto scanned = for_each_line(fd, size, [&](std::string_view line, uint64_t offset) {
            if (auto record = parse_record(line)) add(entry_for(*record, line, offset));
        });
        if (!scanned) {
            forget();
            return std::unexpected(std::move(scanned.error()).context("failed to read stoa " + shown()));
        }
        if (size > 0) {
            char last = 0;
            if (auto r = pread_all(fd, &last, 1, size - 1); !r) {
                forget();
                return std::unexpected(std::move(r.error()).context("failed to read stoa " + shown()));
            }
            ends_with_newline = last == '\n';
        }
        stamp = now;
        indexed = true;
        channel->announce_change();
        return {};
    }

    // Replaces the file with the indexed records that `keep` accepts, each
    // numbered by its position when `renumber` is set. The new file is
    // written beside the old one and renamed over it.
    template <class Keep>
    Result<> rewrite(int fd, Keep&& keep, bool renumber) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(file_error(errno, "failed to rewrite stoa"));
        std::string old;
        if (!entries.empty()) {
            uint64_t end = entries.back().offset + entries.back().length;
            grow_uninitialized(old, end);
            if (auto r = pread_all(fd, old.data(), old.size(), 0); !r)
                return std::unexpected(std::move(r.error()).context("failed to read stoa " + shown()));
        }
        std::string out;
        out.reserve(old.size() + old.size() / 16);
        std::vector<Entry> fresh;
        int64_t position = 0;
        for (const auto& e : entries) {
            if (!keep(e)) continue;
            std::string_view text(old.data() + e.offset, e.length);
            std::string dumped;
            if (!e.canonical || renumber) {
                auto record = parse_record(text);
                if (!record) continue;  // changed behind our back: not a record any more
                if (renumber) (*record)["msg_num"] = ++position;
                auto line = stoa::record_line(*record);
                if (!line) return std::unexpected(std::move(line.error()));
                dumped = std::move(*line);
                text = dumped;
            }
            Entry n = e;
            n.offset = out.size();
            n.length = text.size();
            if (renumber) {
                n.has_key = n.numbered = n.canonical = true;
                n.num = position;
            }
            fresh.push_back(n);
            out += text;
            out += '\n';
        }
        if (auto w = fs::write_file_atomic(path, out, st.st_mode & 0777); !w)
            return std::unexpected(std::move(w.error()).context("failed to rewrite stoa " + shown()));
        append_fd.reset();  // it holds the replaced file now
        forget();
        struct stat after {};
        if (::stat(path.c_str(), &after) != 0 || static_cast<uint64_t>(after.st_size) != out.size())
            return {};  // someone else wrote meanwhile: index again next time
        for (const auto& e : fresh) add(e);
        stamp = stamp_of(after);
        ends_with_newline = true;
        indexed = true;
        return {};
    }

    // Makes `append_fd` the file the path names now, its index up to date:
    // the one kept open when the path still leads to it (one stat, no
    // reading while the file is as we left it), else the path opened anew,
    // created with its folder when missing.
    Result<> open_current() {
        if (append_fd) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && st.st_dev == append_dev && st.st_ino == append_ino) {
                if (indexed && stamp_of(st) == stamp) return {};
                return sync(append_fd.get());
            }
            append_fd.reset();
        }
        auto fd = open_for_append();
        if (!fd) return std::unexpected(std::move(fd.error()));
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return std::unexpected(file_error(errno, "failed to read stoa"));
        append_fd = std::move(*fd);
        append_dev = st.st_dev;
        append_ino = st.st_ino;
        return sync(append_fd.get());
    }

    // Creates the folder and file when missing, indexes the file and, once a
    // record lacks "msg_num", renumbers every record (the rewrite puts a new
    // file in place, which is then opened). Leaves `append_fd` on the file.
    Result<> prepare() {
        for (int attempt = 0;; ++attempt) {
            if (auto r = open_current(); !r) return r;
            if (unkeyed == 0) return {};
            if (attempt == 3) return fail("failed to rewrite stoa " + shown() + ": the file keeps changing");
            auto all = [](const Entry&) { return true; };
            if (auto r = rewrite(append_fd.get(), all, true); !r) return r;
            ++reloads;  // records got numbers nobody was told about
            channel->announce_change();
        }
    }

    // `handoff` takes the record on to the relay once the lock is released.
    Result<json> append(json record, stoa_detail::Handoff& handoff) {
        if (auto r = prepare(); !r) return std::unexpected(std::move(r.error()));
        const int fd = append_fd.get();
        int64_t num = 1;
        if (max_num) {
            if (*max_num == std::numeric_limits<int64_t>::max()) return fail("stoa message numbers are exhausted");
            num = *max_num + 1;
        }
        record["msg_num"] = num;
        auto line = stoa::record_line(record);
        if (!line) return std::unexpected(std::move(line.error()));
        std::string bytes;
        bytes.reserve(line->size() + 2);
        if (!ends_with_newline) bytes += '\n';  // a torn last line ends before ours starts
        bytes += *line;
        bytes += '\n';
        auto old_size = static_cast<uint64_t>(stamp.size);
        ssize_t n;
        do n = ::write(fd, bytes.data(), bytes.size());
        while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(bytes.size())) {
            int err = n < 0 ? errno : EIO;
            struct stat st {};
            // Take back what part of the line made it, unless others wrote too.
            if (n > 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == old_size + n)
                (void)::ftruncate(fd, static_cast<off_t>(old_size));
            forget();
            append_fd.reset();
            return std::unexpected(file_error(err, "failed to write stoa"));
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == old_size + bytes.size()) {
            Entry e;
            e.offset = old_size + (bytes.size() - line->size() - 1);
            e.length = line->size();
            e.num = num;
            e.numbered = e.has_key = e.canonical = true;
            add(e);
            stamp = stamp_of(st);
            ends_with_newline = true;
        } else {
            forget();  // another writer was at work: index again next time
        }
        // Published before the lock is released, so subscribers get records in
        // file order.
        auto published = std::make_shared<StoaPublished>();
        published->record = record;
        published->line = std::move(*line);
        handoff = channel->send(std::move(published));
        return record;
    }
};

namespace {

using Inner = StoaStore::Inner;

// Runs `fn` under the store's lock. An exception from inside (no memory, say)
// fails this operation and drops the index, which is rebuilt from the file by
// the next one; the file itself is never left half-rewritten.
template <class F>
auto locked(Inner& inner, F&& fn) -> decltype(fn()) {
    std::lock_guard lock(inner.mutex);
    try {
        return fn();
    } catch (const std::exception& e) {
        inner.forget();
        return fail(std::string("stoa operation failed: ") + e.what());
    }
}

// Lines `[first, last)` of the index, read from `fd` in one piece.
struct Span {
    std::string bytes;
    uint64_t base = 0;
    std::string_view line(const Entry& e) const {
        return std::string_view(bytes).substr(e.offset - base, e.length);
    }
};

Result<Span> read_span(const Inner& inner, int fd, const std::vector<Entry>& entries) {
    Span span;
    if (entries.empty()) return span;
    span.base = entries.front().offset;
    grow_uninitialized(span.bytes, entries.back().offset + entries.back().length - span.base);
    if (auto r = pread_all(fd, span.bytes.data(), span.bytes.size(), span.base); !r)
        return std::unexpected(std::move(r.error()).context("failed to read stoa " + inner.shown()));
    return span;
}

// The index entries of a read with `limit`, and the file they lie in. When
// the selected lines are all in compact form and follow each other with
// nothing between them, only their byte range is kept.
struct Selection {
    UniqueFd fd;  // none when the file is missing
    std::vector<Entry> entries;
    bool dense = false;
    uint64_t begin = 0, end = 0;  // the lines' bytes, when dense
};

Result<Selection> select(Inner& inner, std::optional<uint64_t> limit) {
    return locked(inner, [&]() -> Result<Selection> {
        Selection sel;
        auto fd = inner.open_for_read();
        if (!fd) return std::unexpected(std::move(fd.error()));
        if (!*fd) return sel;
        if (auto r = inner.sync(fd->get()); !r) return std::unexpected(std::move(r.error()));
        sel.fd = std::move(*fd);
        const auto& all = inner.entries;
        size_t first = 0;
        if (limit && *limit > 0 && *limit < all.size()) first = all.size() - *limit;
        if (first == all.size()) {
            sel.dense = true;
            return sel;
        }
        sel.dense = true;
        for (size_t i = first; i < all.size() && sel.dense; ++i) {
            sel.dense = all[i].canonical && (i == first || all[i].offset == all[i - 1].offset + all[i - 1].length + 1);
        }
        if (sel.dense) {
            sel.begin = all[first].offset;
            sel.end = all.back().offset + all.back().length;
        } else {
            sel.entries.assign(all.begin() + static_cast<ptrdiff_t>(first), all.end());
        }
        return sel;
    });
}

// Calls `fn(line)` for each selected line, read from the file in one piece.
template <class F>
Result<> for_each_selected(const Inner& inner, const Selection& sel, F&& fn) {
    if (!sel.fd) return {};
    if (sel.dense) {
        std::string bytes;
        grow_uninitialized(bytes, sel.end - sel.begin);
        if (auto r = pread_all(sel.fd.get(), bytes.data(), bytes.size(), sel.begin); !r)
            return std::unexpected(std::move(r.error()).context("failed to read stoa " + inner.shown()));
        std::string_view rest = bytes;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            fn(rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        return {};
    }
    auto span = read_span(inner, sel.fd.get(), sel.entries);
    if (!span) return std::unexpected(std::move(span.error()));
    for (const auto& e : sel.entries) fn(span->line(e));
    return {};
}

void remove_stale_temporaries(const std::filesystem::path& path) {
    // A rewrite cut short (the process was killed) leaves its temporary file.
    std::error_code ec;
    std::string prefix = path.filename().string() + ".tmp-";
    for (const auto& item : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        if (item.path().filename().string().starts_with(prefix)) std::filesystem::remove(item.path(), ec);
    }
}

}  // namespace

StoaStore StoaStore::with_cache_dir(std::filesystem::path cache_dir) {
    StoaStore store;
    store.inner_ = std::make_shared<Inner>();
    store.inner_->path = std::move(cache_dir) / "stoa" / std::string(kFileName);
    remove_stale_temporaries(store.inner_->path);
    auto& inner = *store.inner_;
    auto ready = locked(inner, [&] { return inner.prepare(); });
    if (!ready)
        log::warn(kStoreTarget, "failed to initialize ZEL-RS stoa",
                  {{"error", ready.error().message()}, {"path", inner.shown()}});
    return store;
}

const std::filesystem::path& StoaStore::path() const { return inner_->path; }

Result<json> StoaStore::append_record(json record) const {
    if (!record.is_object()) return fail("a stoa record must be a JSON object");
    auto& inner = *inner_;
    stoa_detail::Handoff handoff;
    auto stored = locked(inner, [&] { return inner.append(std::move(record), handoff); });
    handoff.run();
    return stored;
}

Result<std::vector<json>> StoaStore::read_records(std::optional<uint64_t> limit) const {
    auto sel = select(*inner_, limit);
    if (!sel) return std::unexpected(std::move(sel.error()));
    std::vector<json> out;
    out.reserve(sel->entries.size());
    auto read = for_each_selected(*inner_, *sel, [&](std::string_view line) {
        if (auto record = parse_record(line)) out.push_back(std::move(*record));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

Result<std::string> StoaStore::read_records_json(std::optional<uint64_t> limit) const {
    auto sel = select(*inner_, limit);
    if (!sel) return std::unexpected(std::move(sel.error()));
    std::string out;
    if (sel->fd && sel->dense && sel->end > sel->begin) {
        // The lines are the array's elements already: read them in place and
        // turn the newlines between them into commas.
        grow_uninitialized(out, sel->end - sel->begin + 2);
        if (auto r = pread_all(sel->fd.get(), out.data() + 1, out.size() - 2, sel->begin); !r)
            return std::unexpected(std::move(r.error()).context("failed to read stoa " + inner_->shown()));
        out.front() = '[';
        out.back() = ']';
        std::replace(out.begin() + 1, out.end() - 1, '\n', ',');
        return out;
    }
    out = "[";
    bool first = true;
    auto read = for_each_selected(*inner_, *sel, [&](std::string_view line) {
        auto record = parse_record(line);
        if (!record) return;
        auto text = stoa::record_line(*record);
        if (!text) return;
        if (!first) out += ',';
        first = false;
        out += *text;
    });
    if (!read) return std::unexpected(std::move(read.error()));
    out += ']';
    return out;
}

Result<std::optional<json>> StoaStore::find_record(int64_t msg_num) const {
    auto& inner = *inner_;
    return locked(inner, [&]() -> Result<std::optional<json>> {
        auto fd = inner.open_for_read();
        if (!fd) return std::unexpected(std::move(fd.error()));
        if (!*fd) return std::optional<json>();
        if (auto r = inner.sync(fd->get()); !r) return std::unexpected(std::move(r.error()));
        for (const auto& e : inner.entries) {
            if (!e.numbered || e.num != msg_num) continue;
            std::vector<Entry> one{e};
            auto span = read_span(inner, fd->get(), one);
            if (!span) return std::unexpected(std::move(span.error()));
            if (auto record = parse_record(span->line(e))) return std::optional<json>(std::move(*record));
        }
        return std::optional<json>();
    });
}

Result<size_t> StoaStore::delete_records(int64_t msg_num) const {
    auto& inner = *inner_;
    return locked(inner, [&]() -> Result<size_t> {
        auto fd = inner.open_for_read();
        if (!fd) return std::unexpected(std::move(fd.error()));
        if (!*fd) return size_t{0};
        if (auto r = inner.sync(fd->get()); !r) return std::unexpected(std::move(r.error()));
        auto doomed = [&](const Entry& e) { return e.numbered && e.num == msg_num; };
        size_t count = static_cast<size_t>(std::count_if(inner.entries.begin(), inner.entries.end(), doomed));
        if (count == 0) return size_t{0};
        auto keep = [&](const Entry& e) { return !doomed(e); };
        if (auto r = inner.rewrite(fd->get(), keep, false); !r) return std::unexpected(std::move(r.error()));
        return count;
    });
}

Result<StoaAwaitScan> StoaStore::first_after(int64_t after, const std::optional<std::string>& who,
                                             std::optional<uint64_t> unless_reloads) const {
    auto& inner = *inner_;
    StoaAwaitScan scan;
    UniqueFd fd;
    std::vector<Entry> candidates;
    auto looked = locked(inner, [&]() -> Result<> {
        auto opened = inner.open_for_read();
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (*opened) {
            if (auto r = inner.sync(opened->get()); !r) return r;
        }
        scan.reloads = inner.reloads;
        if (!*opened || (unless_reloads && *unless_reloads == inner.reloads)) return {};
        for (const auto& e : inner.entries) {
            if (e.numbered && e.num > after) candidates.push_back(e);
        }
        fd = std::move(*opened);
        return {};
    });
    if (!looked) return std::unexpected(std::move(looked.error()));
    if (candidates.empty()) return scan;
    // Without a filter the first candidate is the answer; with one, read from
    // the first candidate on in one piece.
    if (!who) candidates.resize(1);
    auto span = read_span(inner, fd.get(), candidates);
    if (!span) return std::unexpected(std::move(span.error()));
    for (const auto& e : candidates) {
        auto record = parse_record(span->line(e));
        if (!record) continue;
        if (who) {
            auto it = record->find("who");
            if (it == record->end() || !it->is_string() || it->get_ref<const std::string&>() != *who) continue;
        }
        scan.found = std::move(*record);
        break;
    }
    return scan;
}

namespace {

// Brings the index up to date when another program changed the file; the
// reload announces the change (Inner::sync).
void check_for_changes(Inner& inner) {
    auto checked = locked(inner, [&]() -> Result<> {
        auto fd = inner.open_for_read();
        if (!fd) return std::unexpected(std::move(fd.error()));
        if (!*fd) return {};
        return inner.sync(fd->get());
    });
    if (!checked)
        log::debug(kStoreTarget, "ZEL-RS stoa change check failed",
                   {{"error", checked.error().message()}, {"path", inner.shown()}});
}

// The one check for changes made by other programs, shared by every waiter
// that wants them: it runs while there is one, and its findings reach them
// all as one announcement. It holds the store only while it looks, so the
// store's end is not held up by it.
asio::awaitable<void> change_check(std::weak_ptr<Inner> weak, std::shared_ptr<Channel> channel) {
    auto wake = channel->check_wake;
    for (;;) {
        (void)co_await wake->wait_for(kCheckEvery);
        if (!channel->keep_checking()) co_return;
        auto job = [weak] {
            if (auto inner = weak.lock()) check_for_changes(*inner);
        };
        co_await blocking(std::move(job));
    }
}

}  // namespace

StoaSubscription StoaStore::subscribe() const {
    return StoaSubscription(Channel::subscribe(inner_->channel, false));
}

StoaSubscription StoaStore::subscribe_with_changes(asio::any_io_executor ex) const {
    StoaSubscription sub(Channel::subscribe(inner_->channel, true));
    if (inner_->channel->claim_check()) {
        std::weak_ptr<Inner> weak = inner_;
        zel::spawn(ex, change_check(std::move(weak), inner_->channel), "stoa change check");
    }
    return sub;
}

void StoaStore::set_relay(StoaRelay relay) const {
    inner_->channel->set_relay(std::move(relay));
}

void StoaStore::close() const { inner_->channel->close(); }

}  // namespace zel::server

namespace zel::server::stoa {

std::optional<uint64_t> coerce_usize(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        auto n = value.get<int64_t>();
        if (n >= 0) return static_cast<uint64_t>(n);
        return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view digits = text::trim_white_space(value.get_ref<const std::string&>());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

Result<std::string> record_line(const json& record) {
    try {
        return record.dump();
    } catch (const json::exception&) {
        return fail("failed to serialize stoa record: a text is not valid UTF-8");
    }
}

Result<std::vector<json>> read_records_from_path(const std::filesystem::path& path) {
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) {
        if (errno == ENOENT || errno == ENOTDIR) return std::vector<json>();
        return std::unexpected(Error::from_errno(errno).context("failed to open stoa " + path.string()));
    }
    struct stat st {};
    if (::fstat(f.get(), &st) != 0)
        return std::unexpected(Error::from_errno(errno).context("failed to read stoa " + path.string()));
    std::vector<json> out;
    auto scanned = for_each_line(f.get(), static_cast<uint64_t>(st.st_size), [&](std::string_view line, uint64_t) {
        if (auto record = parse_record(line)) out.push_back(std::move(*record));
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()).context("failed to read stoa " + path.string()));
    return out;
}

}  // namespace zel::server::stoa
