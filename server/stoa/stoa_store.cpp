// The message log's store: the file, its index, appends, reads, deletes, the
// numbering repair and the new-record channel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "net/http.hpp"
#include "server/stoa/stoa.hpp"

namespace zel::server {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace stoa_detail {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Wakes one coroutine waiting on it. The wake is posted to the waiter's own
// executor, so it lands after the waiter has started waiting even when it is
// sent while the waiter is between its check and its wait.
class Waker {
public:
    explicit Waker(asio::any_io_executor ex) : timer_(std::make_shared<asio::steady_timer>(std::move(ex))) {}

    // True when woken, false when `limit` passed; no limit waits for a wake.
    asio::awaitable<bool> wait(std::optional<asio::steady_timer::duration> limit) {
        auto timer = timer_;
        if (limit)
            timer->expires_after(*limit);
        else
            timer->expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await timer->async_wait(use_tuple);
        co_return ec == asio::error::operation_aborted;
    }
    void wake() const {
        asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
    }

private:
    std::shared_ptr<asio::steady_timer> timer_;
};

// The new-record channel: a ring of the last records and the subscribers'
// read positions in it.
struct Channel {
    static constexpr size_t capacity = 256;

    std::mutex mutex;
    std::deque<std::shared_ptr<const StoaPublished>> ring;
    uint64_t next_seq = 0;  // the sequence number the next record gets
    bool closed = false;
    std::vector<std::weak_ptr<StoaSubscription::State>> subscribers;

    void send(std::shared_ptr<const StoaPublished> item);
    void close();
};

}  // namespace stoa_detail

struct StoaSubscription::State {
    std::shared_ptr<stoa_detail::Channel> channel;
    // Guarded by the channel's mutex.
    uint64_t next = 0;
    bool cancelled = false;
    bool waiting = false;
    std::shared_ptr<stoa_detail::Waker> waker;
};

namespace stoa_detail {
namespace {

using Item = StoaSubscription::Item;
using Kind = StoaSubscription::Kind;

// The next item for `s`, with the channel's mutex held.
std::optional<Item> take_locked(Channel& ch, StoaSubscription::State& s) {
    if (s.cancelled) return Item{Kind::closed, nullptr, 0};
    uint64_t oldest = ch.next_seq - ch.ring.size();
    if (s.next < oldest) {
        Item lag{Kind::lagged, nullptr, oldest - s.next};
        s.next = oldest;
        return lag;
    }
    if (s.next < ch.next_seq) return Item{Kind::record, ch.ring[s.next++ - oldest], 0};
    if (ch.closed) return Item{Kind::closed, nullptr, 0};
    return std::nullopt;
}

}  // namespace

void Channel::send(std::shared_ptr<const StoaPublished> item) {
    std::vector<std::shared_ptr<Waker>> wake;
    std::vector<std::shared_ptr<StoaSubscription::State>> alive;  // released after the unlock
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        ring.push_back(std::move(item));
        if (ring.size() > capacity) ring.pop_front();
        ++next_seq;
        std::erase_if(subscribers, [&](const std::weak_ptr<StoaSubscription::State>& weak) {
            auto s = weak.lock();
            if (!s) return true;
            if (s->waiting) {
                s->waiting = false;
                wake.push_back(s->waker);
            }
            alive.push_back(std::move(s));
            return false;
        });
    }
    for (auto& w : wake) w->wake();
}

void Channel::close() {
    std::vector<std::shared_ptr<Waker>> wake;
    std::vector<std::shared_ptr<StoaSubscription::State>> alive;
    {
        std::lock_guard lock(mutex);
        closed = true;
        for (auto& weak : subscribers) {
            if (auto s = weak.lock()) {
                if (s->waiting) {
                    s->waiting = false;
                    wake.push_back(s->waker);
                }
                alive.push_back(std::move(s));
            }
        }
        subscribers.clear();
    }
    for (auto& w : wake) w->wake();
}

}  // namespace stoa_detail

// --- Subscription ------------------------------------------------------------------

std::optional<StoaSubscription::Item> StoaSubscription::try_next() const {
    std::lock_guard lock(state_->channel->mutex);
    return stoa_detail::take_locked(*state_->channel, *state_);
}

asio::awaitable<StoaSubscription::Item> StoaSubscription::next() const {
    auto state = state_;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<stoa_detail::Waker> waker;
        {
            std::lock_guard lock(state->channel->mutex);
            if (auto item = stoa_detail::take_locked(*state->channel, *state)) co_return std::move(*item);
            if (!state->waker) state->waker = std::make_shared<stoa_detail::Waker>(ex);
            state->waiting = true;
            waker = state->waker;
        }
        co_await waker->wait(std::nullopt);
    }
}

asio::awaitable<bool> StoaSubscription::wait_for(std::chrono::steady_clock::duration limit) const {
    auto state = state_;
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<stoa_detail::Waker> waker;
    {
        std::lock_guard lock(state->channel->mutex);
        auto& ch = *state->channel;
        if (state->cancelled || ch.closed || state->next < ch.next_seq) co_return true;
        if (!state->waker) state->waker = std::make_shared<stoa_detail::Waker>(ex);
        state->waiting = true;
        waker = state->waker;
    }
    bool woken = co_await waker->wait(limit);
    std::lock_guard lock(state->channel->mutex);
    state->waiting = false;
    co_return woken;
}

void StoaSubscription::cancel() const {
    std::shared_ptr<stoa_detail::Waker> waker;
    {
        std::lock_guard lock(state_->channel->mutex);
        state_->cancelled = true;
        if (state_->waiting) {
            state_->waiting = false;
            waker = state_->waker;
        }
    }
    if (waker) waker->wake();
}

// --- Lines -------------------------------------------------------------------------

namespace {

constexpr std::string_view kTarget = "zel_server::stoa";
constexpr std::string_view kFileName = "agent_chat.log.jsonl";
// Deeper documents are not records; this also keeps the recursive writer safe.
constexpr int kMaxDepth = 128;
constexpr size_t kChunk = 1 << 20;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point of a well-formed 2- or 3-byte sequence at `s` (the only
// lengths white space takes), or 0.
char32_t decode_short(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.size() == 2 && (b(0) & 0xe0) == 0xc0 && (b(1) & 0xc0) == 0x80)
        return ((b(0) & 0x1fu) << 6) | (b(1) & 0x3fu);
    if (s.size() == 3 && (b(0) & 0xf0) == 0xe0 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80)
        return ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
    return 0;
}

// `line` without the Unicode white space at either end.
std::string_view trim_line(std::string_view line) {
    for (;;) {
        if (line.empty()) return line;
        auto c = static_cast<unsigned char>(line.front());
        if (c < 0x80) {
            if (!is_white_space(c)) break;
            line.remove_prefix(1);
            continue;
        }
        size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 0;
        if (len == 0 || line.size() < len || !is_white_space(decode_short(line.substr(0, len)))) break;
        line.remove_prefix(len);
    }
    for (;;) {
        if (line.empty()) return line;
        auto c = static_cast<unsigned char>(line.back());
        if (c < 0x80) {
            if (!is_white_space(c)) break;
            line.remove_suffix(1);
            continue;
        }
        size_t start = line.size() - 1;
        while (start > 0 && line.size() - start < 3 && (static_cast<unsigned char>(line[start]) & 0xc0) == 0x80)
            --start;
        size_t len = line.size() - start;
        if (!is_white_space(decode_short(line.substr(start, len)))) break;
        line.remove_suffix(len);
    }
    return line;
}

bool too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The record on a trimmed line, or nothing for a line a reader skips.
std::optional<json> parse_record(std::string_view line) {
    if (line.empty() || line.starts_with("\xef\xbb\xbf") || !net::valid_utf8(line) || too_deep(line))
        return std::nullopt;
    json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    return value;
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

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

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
            auto trimmed = trim_line(line);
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
        auto trimmed = trim_line(carry);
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
    // writes: a change here may have brought records nobody was told about.
    uint64_t reloads = 0;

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
    Result<std::optional<Fd>> open_for_read() {
        Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (f.fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                forget();
                return std::optional<Fd>();
            }
            return std::unexpected(file_error(errno, "failed to open stoa"));
        }
        return std::optional<Fd>(std::move(f));
    }

    // Opens the file for appending, creating it (and its folder) if missing.
    Result<Fd> open_for_append() {
        for (int attempt = 0;; ++attempt) {
            Fd f(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
            if (f.fd >= 0) return f;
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

    // Renumbers every record once one lacks "msg_num"; the file is then
    // reopened, as the old one was replaced. Leaves `fd` on the current file.
    Result<> repair(Fd& fd) {
        for (int attempt = 0; unkeyed > 0; ++attempt) {
            if (attempt == 3) return fail("failed to rewrite stoa " + shown() + ": the file keeps changing");
            auto all = [](const Entry&) { return true; };
            if (auto r = rewrite(fd.fd, all, true); !r) return r;
            ++reloads;  // records got numbers nobody was told about
            auto reopened = open_for_append();
            if (!reopened) return std::unexpected(std::move(reopened.error()));
            fd = std::move(*reopened);
            if (auto r = sync(fd.fd); !r) return r;
        }
        return {};
    }

    // Creates the folder and file when missing, indexes the file and repairs
    // its numbering.
    Result<Fd> prepare() {
        auto fd = open_for_append();
        if (!fd) return fd;
        if (auto r = sync(fd->fd); !r) return std::unexpected(std::move(r.error()));
        if (auto r = repair(*fd); !r) return std::unexpected(std::move(r.error()));
        return fd;
    }

    Result<json> append(json record) {
        auto fd = prepare();
        if (!fd) return std::unexpected(std::move(fd.error()));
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
        do n = ::write(fd->fd, bytes.data(), bytes.size());
        while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(bytes.size())) {
            int err = n < 0 ? errno : EIO;
            struct stat st {};
            // Take back what part of the line made it, unless others wrote too.
            if (n > 0 && ::fstat(fd->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == old_size + n)
                (void)::ftruncate(fd->fd, static_cast<off_t>(old_size));
            forget();
            return std::unexpected(file_error(err, "failed to write stoa"));
        }
        struct stat st {};
        if (::fstat(fd->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == old_size + bytes.size()) {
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
        channel->send(std::move(published));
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
    std::optional<Fd> fd;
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
        if (auto r = inner.sync((*fd)->fd); !r) return std::unexpected(std::move(r.error()));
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
        if (auto r = pread_all(sel.fd->fd, bytes.data(), bytes.size(), sel.begin); !r)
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
    auto span = read_span(inner, sel.fd->fd, sel.entries);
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
    auto ready = locked(inner, [&]() -> Result<> {
        auto fd = inner.prepare();
        if (!fd) return std::unexpected(std::move(fd.error()));
        return {};
    });
    if (!ready)
        log::warn(kTarget, "failed to initialize ZEL-RS stoa",
                  {{"error", ready.error().message()}, {"path", inner.shown()}});
    return store;
}

const std::filesystem::path& StoaStore::path() const { return inner_->path; }

Result<json> StoaStore::append_record(json record) const {
    if (!record.is_object()) return fail("a stoa record must be a JSON object");
    auto& inner = *inner_;
    return locked(inner, [&] { return inner.append(std::move(record)); });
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
        if (auto r = pread_all(sel->fd->fd, out.data() + 1, out.size() - 2, sel->begin); !r)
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
        if (auto r = inner.sync((*fd)->fd); !r) return std::unexpected(std::move(r.error()));
        for (const auto& e : inner.entries) {
            if (!e.numbered || e.num != msg_num) continue;
            std::vector<Entry> one{e};
            auto span = read_span(inner, (*fd)->fd, one);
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
        if (auto r = inner.sync((*fd)->fd); !r) return std::unexpected(std::move(r.error()));
        auto doomed = [&](const Entry& e) { return e.numbered && e.num == msg_num; };
        size_t count = static_cast<size_t>(std::count_if(inner.entries.begin(), inner.entries.end(), doomed));
        if (count == 0) return size_t{0};
        auto keep = [&](const Entry& e) { return !doomed(e); };
        if (auto r = inner.rewrite((*fd)->fd, keep, false); !r) return std::unexpected(std::move(r.error()));
        return count;
    });
}

Result<StoaAwaitScan> StoaStore::first_after(int64_t after, const std::optional<std::string>& who,
                                             std::optional<uint64_t> unless_reloads) const {
    auto& inner = *inner_;
    StoaAwaitScan scan;
    std::optional<Fd> fd;
    std::vector<Entry> candidates;
    auto looked = locked(inner, [&]() -> Result<> {
        auto opened = inner.open_for_read();
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (*opened) {
            if (auto r = inner.sync((**opened).fd); !r) return r;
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
    auto span = read_span(inner, fd->fd, candidates);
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

StoaSubscription StoaStore::subscribe() const {
    auto state = std::make_shared<StoaSubscription::State>();
    state->channel = inner_->channel;
    std::lock_guard lock(inner_->channel->mutex);
    state->next = inner_->channel->next_seq;
    inner_->channel->subscribers.push_back(state);
    return StoaSubscription(std::move(state));
}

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
    std::string_view text = trim_line(value.get_ref<const std::string&>());
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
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
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::vector<json>();
        return std::unexpected(Error::from_errno(errno).context("failed to open stoa " + path.string()));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        return std::unexpected(Error::from_errno(errno).context("failed to read stoa " + path.string()));
    std::vector<json> out;
    auto scanned = for_each_line(f.fd, static_cast<uint64_t>(st.st_size), [&](std::string_view line, uint64_t) {
        if (auto record = parse_record(line)) out.push_back(std::move(*record));
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()).context("failed to read stoa " + path.string()));
    return out;
}

}  // namespace zel::server::stoa
