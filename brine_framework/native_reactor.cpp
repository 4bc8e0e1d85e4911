// The reactor thread and the output log writer.
//
// The reactor is one operating-system thread per manager that nobody waits
// for: it drains the output pipes handed to it into their logs and to output
// subscribers, and reaps the children it watches, recording each exit. Every
// wait in it lasts at most one 25 ms pass, so closing its command channel
// ends it promptly even while streams are still open.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "brine_framework/native_internal.hpp"

namespace zel::brine::detail {

namespace {

constexpr auto kPass = std::chrono::milliseconds(25);
// Chunks filled by one read call, and read from one stream before the others
// get their turn, so a shell that never pauses cannot starve the rest.
constexpr size_t kChunksPerRead = 4;
constexpr size_t kChunksPerTurn = 16;
// A busy stream's logged bytes go to the file once its output pauses this
// long, or at the latest one pass after they were read, so its log is written
// in large pieces rather than after every read. Slower output is written at
// once.
constexpr auto kFlushPause = std::chrono::milliseconds(1);
// A writer that fills a whole read has its pipe grown to this size, and the
// reactor then lets its output gather for `kBurstPause` after each read, so
// a fast writer's output is read, logged and handed out in large pieces (and
// wakes each subscriber once per piece) instead of one small read per write.
// Output that arrives more slowly is read as soon as it comes.
constexpr int kBurstPipeBytes = 1 << 20;
constexpr auto kBurstPause = std::chrono::microseconds(200);
// A grown pipe goes back to the size it had once no turn has taken a whole
// chunk from it for this long: the kernel counts its pages against the
// user's pipe budget, which some 64 grown pipes use up, and past that every
// new pipe of the user gets a single page.
constexpr auto kQuietPipe = std::chrono::milliseconds(500);
// A chunk this short is copied into a string of its own size for the
// subscribers, so a queue of small chunks does not hold a full read buffer
// for each.
constexpr size_t kCopyBelow = 4096;

// Writes every byte, retrying short writes and interrupted calls; the error
// number, or 0.
int write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// As `write_fully`, for pieces gathered into one call.
int write_fully(int fd, std::span<iovec> parts) {
    while (!parts.empty()) {
        const ssize_t n = ::writev(fd, parts.data(), static_cast<int>(std::min<size_t>(parts.size(), IOV_MAX)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        auto left = static_cast<size_t>(n);
        while (!parts.empty() && left >= parts.front().iov_len) {
            left -= parts.front().iov_len;
            parts = parts.subspan(1);
        }
        if (left > 0) {
            parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + left;
            parts.front().iov_len -= left;
        }
    }
    return 0;
}

Result<UniqueFd> open_log_fd(const std::filesystem::path& path, bool truncate) {
    // Always appending: the stdout log of a pipe shell has two writers (the
    // direct output and the asynchronous reader), and neither may overwrite
    // the other's bytes.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return fail(Error::from_errno(errno));
    return UniqueFd(fd);
}

}  // namespace

// ---------------------------------------------------------------------------
// OutputLog

struct OutputLog::Impl {
    std::filesystem::path path;
    UniqueFd fd;
    std::string buffer;
    uint64_t file_bytes = 0;  // bytes in the file, not counting the buffer
    uint64_t cap = kLogCapBytes;
    bool failed = false;

    void stop(const std::string& error) {
        failed = true;
        buffer.clear();
        buffer.shrink_to_fit();
        fd.reset();
        std::fprintf(stderr, "[brine-framework] output log %s stopped: %s\n", path.c_str(), error.c_str());
        std::fflush(stderr);
    }

    bool write_buffer() {
        if (failed || buffer.empty()) return !failed;
        if (const int err = write_fully(fd.get(), buffer)) {
            stop(Error::from_errno(err).message());
            return false;
        }
        file_bytes += buffer.size();
        buffer.clear();
        return true;
    }

    // The file is renamed aside once, so at most two capped files exist.
    bool rotate() {
        if (!write_buffer()) return false;
        std::filesystem::path aside = path;
        aside += ".1";
        // The older file goes first, so the rename replaces nothing: renaming
        // over a file makes ext4 start writing back the renamed file's pages
        // at once, which stalls the reader for far longer than the unlink.
        // Whatever the unlink leaves in the way fails the rename.
        (void)::unlink(aside.c_str());
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            stop(Error::from_errno(errno).message());
            return false;
        }
        auto reopened = open_log_fd(path, true);
        if (!reopened) {
            stop(reopened.error().full());
            return false;
        }
        fd = std::move(*reopened);
        file_bytes = 0;
        return true;
    }
};

Result<OutputLog> OutputLog::open(const std::filesystem::path& path, bool truncate) {
    auto fd = open_log_fd(path, truncate);
    if (!fd) return fail(std::move(fd.error()));
    struct stat st{};
    uint64_t size = 0;
    if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) size = static_cast<uint64_t>(st.st_size);
    OutputLog log;
    log.impl_ = std::make_unique<Impl>();
    log.impl_->path = path;
    log.impl_->fd = std::move(*fd);
    log.impl_->file_bytes = size;
    return log;
}

OutputLog::OutputLog() = default;
OutputLog::OutputLog(OutputLog&&) noexcept = default;
OutputLog& OutputLog::operator=(OutputLog&&) noexcept = default;

OutputLog::~OutputLog() {
    if (impl_) impl_->write_buffer();
}

void OutputLog::append(std::string_view bytes) {
    if (!impl_ || impl_->failed || bytes.empty()) return;
    auto& s = *impl_;
    if (s.file_bytes + s.buffer.size() + bytes.size() > s.cap && s.file_bytes + s.buffer.size() > 0) {
        if (!s.rotate()) return;
    }
    if (s.buffer.size() + bytes.size() > kLogBufferBytes && !s.write_buffer()) return;
    if (bytes.size() >= kLogBufferBytes) {
        if (const int err = write_fully(s.fd.get(), bytes)) {
            s.stop(Error::from_errno(err).message());
            return;
        }
        s.file_bytes += bytes.size();
        return;
    }
    if (s.buffer.capacity() < kLogBufferBytes) s.buffer.reserve(kLogBufferBytes);
    s.buffer.append(bytes);
}

void OutputLog::append(std::span<const std::string_view> pieces) {
    if (!impl_ || impl_->failed) return;
    auto& s = *impl_;
    size_t total = 0;
    for (auto piece : pieces) total += piece.size();
    // What fits the buffer is copied into it; a batch the cap splits takes
    // the piece-by-piece way, which rotates where the cap falls.
    if (s.buffer.size() + total <= kLogBufferBytes || s.file_bytes + s.buffer.size() + total > s.cap) {
        for (auto piece : pieces) append(piece);
        return;
    }
    // Else the buffer and the pieces go out in one gathered write, uncopied.
    std::vector<iovec> parts;
    parts.reserve(pieces.size() + 1);
    if (!s.buffer.empty()) parts.push_back(iovec{s.buffer.data(), s.buffer.size()});
    for (auto piece : pieces)
        if (!piece.empty()) parts.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    if (const int err = write_fully(s.fd.get(), parts)) {
        s.stop(Error::from_errno(err).message());
        return;
    }
    s.file_bytes += s.buffer.size() + total;
    s.buffer.clear();
}

bool OutputLog::fits_in_buffer(size_t n) const {
    if (!impl_ || impl_->failed) return true;
    const auto& s = *impl_;
    return s.buffer.size() + n <= kLogBufferBytes && s.file_bytes + s.buffer.size() + n <= s.cap &&
           n < kLogBufferBytes;
}

void OutputLog::flush() {
    if (impl_) impl_->write_buffer();
}

bool OutputLog::failed() const { return !impl_ || impl_->failed; }

const std::filesystem::path& OutputLog::path() const {
    static const std::filesystem::path none;
    return impl_ ? impl_->path : none;
}

void OutputLog::set_cap_bytes(uint64_t cap) {
    if (impl_) impl_->cap = cap;
}

// ---------------------------------------------------------------------------
// NativeRuntimeReactor

namespace {

struct ReactorChild {
    std::string shell_id;
    std::shared_ptr<ChildHandle> child;
};

struct ReactorLogStream {
    std::string shell_id;
    UniqueFd reader;
    OutputLog log;
    BrineNativeOutputStream stream;
    // Since when the log holds bytes its file does not have yet.
    std::optional<Clock::time_point> unflushed_since;
    // When a turn last took at least a whole chunk.
    Clock::time_point loud_at{};
    bool pipe_grown = false;
    // The size to give back once the writer is quiet; 0 when the pipe was
    // not grown (refused, or already as large).
    int pipe_size_before = 0;
};

using ReactorCommand = std::variant<ReactorChild, ReactorLogStream>;

class ReactorLoop {
public:
    ReactorLoop(ChannelReceiver<ReactorCommand> commands, std::shared_ptr<SharedTables> tables)
        : commands_(std::move(commands)), tables_(std::move(tables)), buffers_(kChunksPerRead) {}

    void run() {
        for (;;) {
            if (!streams_.empty()) {
                take_waiting();
                poll_streams();
                // The last handle is gone: stop now rather than wait for every
                // child's output to end, so dropping a manager never hangs.
                if (commands_.disconnected() && !take_waiting()) break;
            } else {
                auto command = commands_.recv_for(kPass);
                if (command) {
                    take(std::move(*command));
                    take_waiting();
                } else if (!commands_.timed_out()) {
                    break;
                }
            }
            // Reaping looks at every child, so a busy stream does not make it
            // run after every read: once a pass, or at once when output ended.
            const auto now = Clock::now();
            if (stream_ended_ || now - last_reap_ >= kPass) {
                stream_ended_ = false;
                last_reap_ = now;
                reap_children();
                shrink_quiet_pipes(now);
            }
        }
        // Dropping the streams writes their buffered log bytes one last time.
        streams_.clear();
        children_.clear();
    }

private:
    void take(ReactorCommand command) {
        if (auto* child = std::get_if<ReactorChild>(&command)) {
            children_.push_back(std::move(*child));
            // A child may have ended before it was handed over.
            stream_ended_ = true;
        } else {
            streams_.push_back(std::move(std::get<ReactorLogStream>(command)));
        }
    }

    bool take_waiting() {
        bool any = false;
        while (auto command = commands_.try_recv()) {
            take(std::move(*command));
            any = true;
        }
        return any;
    }

    void poll_streams() {
        std::vector<pollfd> fds;
        fds.reserve(streams_.size());
        for (const auto& s : streams_) fds.push_back(pollfd{s.reader.get(), POLLIN | POLLHUP, 0});
        std::optional<Clock::time_point> oldest;
        for (const auto& s : streams_)
            if (s.unflushed_since && (!oldest || *s.unflushed_since < *oldest)) oldest = s.unflushed_since;
        const auto wait = oldest ? kFlushPause : kPass;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (ready == 0 || (oldest && Clock::now() - *oldest >= kPass)) flush_logs(ready == 0);
        if (ready <= 0) return;
        // From the highest position down, so releasing a stream (which moves
        // the last one into its place) never disturbs one still to service.
        bool burst = false;
        for (size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) burst = service(i) || burst;
        }
        if (burst) std::this_thread::sleep_for(kBurstPause);
    }

    // Writes the logs that hold bytes: all of them once the output paused,
    // else those whose oldest bytes waited a whole pass.
    void flush_logs(bool paused) {
        const auto now = Clock::now();
        for (auto& s : streams_) {
            if (!s.unflushed_since || (!paused && now - *s.unflushed_since < kPass)) continue;
            s.log.flush();
            s.unflushed_since.reset();
        }
    }

    // Reads what the stream has, up to one turn's worth, into its log and to
    // its subscribers (one batch for the whole turn, so a subscriber is woken
    // once per turn); whether its writer kept pace with the reads, so its
    // next output is worth letting gather: the turn drained the descriptor
    // after taking at least a whole chunk.
    bool service(size_t pos) {
        auto& s = streams_[pos];
        const bool subscribed = tables_->subscriber_count.load() != 0;
        std::vector<std::string> batch;
        size_t taken = 0;
        bool busy = false;
        bool open = true;
        for (size_t turn = 0; turn < kChunksPerTurn; turn += kChunksPerRead) {
            const ssize_t n = read_chunks(s.reader.get());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                busy = open && taken >= kReadChunkBytes;
                break;
            }
            const auto got = static_cast<size_t>(n);
            taken += got;
            const size_t pieces = (got + kReadChunkBytes - 1) / kReadChunkBytes;
            std::string_view read[kChunksPerRead];
            for (size_t i = 0; i < pieces; ++i) read[i] = std::string_view(buffers_[i].data(), piece_size(got, i));
            s.log.append(std::span<const std::string_view>(read, pieces));
            if (subscribed) take_chunks(got, pieces, batch);
            // A short read emptied the descriptor.
            if (got < kChunksPerRead * kReadChunkBytes) {
                busy = taken >= kReadChunkBytes;
                break;
            }
        }
        if (taken > 0) {
            if (taken < kReadChunkBytes) {
                // Output that comes slowly is in its file before anyone sees it.
                s.log.flush();
                s.unflushed_since.reset();
            } else {
                s.loud_at = Clock::now();
                if (!s.unflushed_since) s.unflushed_since = s.loud_at;
            }
            if (!batch.empty()) broadcast_output_batch(*tables_, s.shell_id, s.stream, std::move(batch));
            if (busy && !s.pipe_grown) grow_pipe(s);
        }
        if (!open) release(pos);
        // A turn that ended without draining leaves more waiting already: no
        // reason to let it gather.
        return busy;
    }

    static void grow_pipe(ReactorLogStream& s) {
        s.pipe_grown = true;
        const int before = ::fcntl(s.reader.get(), F_GETPIPE_SZ);
        // Best effort: the system's limit on pipe sizes may refuse it.
        const int after = ::fcntl(s.reader.get(), F_SETPIPE_SZ, kBurstPipeBytes);
        s.pipe_size_before = before > 0 && after > before ? before : 0;
    }

    // Gives each grown pipe whose writer has been quiet its size back. A pipe
    // that still holds more than that refuses (EBUSY) and is tried again the
    // next pass; a refused growth may be tried again by the next busy spell.
    void shrink_quiet_pipes(Clock::time_point now) {
        for (auto& s : streams_) {
            if (!s.pipe_grown || now - s.loud_at < kQuietPipe) continue;
            if (s.pipe_size_before > 0 && ::fcntl(s.reader.get(), F_SETPIPE_SZ, s.pipe_size_before) < 0 &&
                errno == EBUSY)
                continue;
            s.pipe_grown = false;
            s.pipe_size_before = 0;
        }
    }

    static size_t piece_size(size_t got, size_t i) { return std::min(kReadChunkBytes, got - i * kReadChunkBytes); }

    // One read into the chunk buffers (each 64 KiB).
    ssize_t read_chunks(int fd) {
        iovec parts[kChunksPerRead];
        for (size_t i = 0; i < kChunksPerRead; ++i) {
            auto& b = buffers_[i];
            // A buffer handed to subscribers is made again, without zeroing
            // bytes the read overwrites.
            if (b.size() != kReadChunkBytes) b.resize_and_overwrite(kReadChunkBytes, [](char*, size_t n) { return n; });
            parts[i] = iovec{b.data(), b.size()};
        }
        return ::readv(fd, parts, static_cast<int>(kChunksPerRead));
    }

    // Appends the chunks of the last read to `chunks` as subscribers get
    // them: the buffers themselves, short ones copied.
    void take_chunks(size_t got, size_t pieces, std::vector<std::string>& chunks) {
        for (size_t i = 0; i < pieces; ++i) {
            const size_t size = piece_size(got, i);
            if (size < kCopyBelow) {
                chunks.emplace_back(buffers_[i].data(), size);
            } else {
                buffers_[i].resize(size);
                chunks.push_back(std::move(buffers_[i]));
                buffers_[i] = std::string();
            }
        }
    }

    void release(size_t pos) {
        streams_[pos].log.flush();
        if (pos + 1 != streams_.size()) streams_[pos] = std::move(streams_.back());
        streams_.pop_back();
        stream_ended_ = true;
    }

    void reap_children() {
        std::vector<std::pair<size_t, int32_t>> exited;
        for (size_t i = 0; i < children_.size(); ++i) {
            auto& handle = *children_[i].child;
            std::lock_guard lock(handle.mutex);
            auto status = handle.child.try_wait();
            if (!status) {
                exited.emplace_back(i, -1);
            } else if (*status) {
                exited.emplace_back(i, (*status)->signal != 0 ? -1 : (*status)->code);
            }
        }
        for (auto it = exited.rbegin(); it != exited.rend(); ++it) {
            ReactorChild child = std::move(children_[it->first]);
            if (it->first + 1 != children_.size()) children_[it->first] = std::move(children_.back());
            children_.pop_back();
            record_exit(child.shell_id, it->second);
        }
    }

    void record_exit(const std::string& shell_id, int32_t code) {
        std::lock_guard lock(tables_->state_mutex);
        auto found = tables_->state.entries.find(shell_id);
        if (found == tables_->state.entries.end()) return;
        auto& entry = found->second;
        entry.record.status = BrineNativeShellStatus::Exited;
        entry.record.exit_code = code;
        entry.record.updated_at_ms = now_ms();
        // The in-memory record and the event carry the exit even when the
        // file cannot be written. The event goes out under the state lock:
        // whoever sees the shell exited in the table (a terminate waiting
        // for it, then a peer being dropped) finds the event already sent.
        (void)persist_record(entry.record, entry.record_path);
        BrineNativeLifecycleEvent event{BrineNativeLifecycleKind::Exited, entry.record.id, entry.record};
        tables_->lifecycle.send(std::move(event));
    }

    ChannelReceiver<ReactorCommand> commands_;
    std::shared_ptr<SharedTables> tables_;
    std::vector<std::string> buffers_;  // kChunksPerRead read buffers
    std::vector<ReactorLogStream> streams_;
    std::vector<ReactorChild> children_;
    Clock::time_point last_reap_ = Clock::now();
    bool stream_ended_ = false;
};

}  // namespace

struct NativeRuntimeReactor::Impl {
    ChannelSender<ReactorCommand> commands;
    std::thread thread;

    Result<> send(ReactorCommand command) {
        // A refused command is dropped here, closing its descriptor and log
        // and letting go of its child.
        if (commands.try_send(std::move(command)) != ChannelSend::sent)
            return fail("native runtime reactor stopped");
        return {};
    }
};

NativeRuntimeReactor::NativeRuntimeReactor(std::shared_ptr<SharedTables> tables) : impl_(std::make_unique<Impl>()) {
    // Unbounded: each command stands for a child or a descriptor that its
    // sender already made, so their number is bounded by those.
    auto [sender, receiver] = make_channel<ReactorCommand>(0);
    impl_->commands = std::move(sender);
    try {
        impl_->thread = std::thread([receiver = std::move(receiver), tables = std::move(tables)]() mutable {
            ReactorLoop loop(std::move(receiver), std::move(tables));
            loop.run();
        });
    } catch (const std::system_error& e) {
        // The receiver went with the lambda, so every command is refused with
        // "native runtime reactor stopped" and every spawn fails with it.
        std::fprintf(stderr, "[brine-framework] reactor thread not started: %s\n", e.what());
    }
}

NativeRuntimeReactor::~NativeRuntimeReactor() {
    impl_->commands = ChannelSender<ReactorCommand>();
    if (impl_->thread.joinable()) impl_->thread.join();
}

Result<> NativeRuntimeReactor::watch_child(std::string shell_id, std::shared_ptr<ChildHandle> child) {
    return impl_->send(ReactorChild{std::move(shell_id), std::move(child)});
}

Result<> NativeRuntimeReactor::register_log_stream(std::string shell_id, UniqueFd reader, OutputLog log,
                                                   BrineNativeOutputStream stream) {
    // A blocking read end would stall the thread after a full read and keep
    // it from ever being joined; make sure whatever the caller handed over.
    if (reader) (void)BrineNativeManager::set_nonblocking(reader.get());
    return impl_->send(
        ReactorLogStream{std::move(shell_id), std::move(reader), std::move(log), stream, std::nullopt, {}, false, 0});
}

}  // namespace zel::brine::detail
