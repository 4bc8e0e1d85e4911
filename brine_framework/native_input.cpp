// Input to native shells, end of input, and termination: of the shells in the
// table through their child handles, and of shells that only a record on disk
// knows about, by process id once /proc shows it is still the same process.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <thread>
#include <utility>

#include "base/async.hpp"
#include "base/fs.hpp"
#include "brine_framework/native_internal.hpp"

namespace zel::brine {
namespace {

using namespace std::chrono_literals;

// How long a write to a terminal master may make no progress: the master is
// non-blocking (its readers share the file description), so a child that
// stops reading shows up as EAGAIN rather than a blocked write.
constexpr auto kInputStallLimit = 30s;
// How long a signalled recorded process gets to go, and how often to look.
constexpr auto kSignalWait = 1s;
constexpr auto kSignalPoll = 20ms;
// How often `discard_shell_blocking` looks whether the reactor reaped.
constexpr auto kDiscardPoll = 10ms;

std::string not_live(std::string_view id) { return "native shell " + std::string(id) + " not found or not live"; }

// Blocks SIGPIPE on the calling thread for one write, and takes back a SIGPIPE
// that write raised, so a reader that went away gives EPIPE instead of ending
// the server (whatever the process's disposition of SIGPIPE is).
class SigpipeHold {
public:
    SigpipeHold() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeHold() {
        if (raised_ && !was_pending_) {
            const timespec zero{};
            while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

    void raised() { raised_ = true; }

private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
    bool raised_ = false;
};

// A pid that may be signalled: positive and a pid_t, since kill() with 0 or
// a negative number names process groups or every process we may signal.
bool signallable(uint32_t pid) { return pid > 0 && pid <= static_cast<uint32_t>(INT_MAX); }

// Termination of a shell that only its record on disk knows about: a process
// of an earlier run.
Result<bool> terminate_recorded(const BrineNativeManager& manager, std::string_view id,
                                const StoredShellRecord& stored) {
    const BrineNativeShellRecord& record = stored.record;
    if (record.status == BrineNativeShellStatus::Exited) {
        // Its process is gone, but the file may still call it running.
        if (stored.stored_status == BrineNativeShellStatus::Running)
            ZEL_TRY(manager.mark_record_exited(record, std::nullopt));
        return true;
    }
    const uint32_t pid = record.pid;
    // A pid that is gone, reused by another process since, or our own is
    // never signalled: the record is only closed.
    if (!signallable(pid) || !process_alive(pid) || static_cast<pid_t>(pid) == ::getpid() ||
        !process_started_with_record(pid, record.created_at_ms)) {
        ZEL_TRY(manager.mark_record_exited(record, std::nullopt));
        return true;
    }

    // The group goes along only when the shell leads a group of its own; a
    // shell in someone else's group (an old server's job group, ours) is
    // signalled alone.
    const pid_t target = static_cast<pid_t>(pid);
    const pid_t pgid = ::getpgid(target);
    bool signalled = false;
    if (pgid > 0 && pgid == target && pgid != ::getpgrp()) {
        if (::killpg(pgid, SIGKILL) == 0) {
            signalled = true;
        } else if (errno != ESRCH) {
            return fail(Error::from_errno(errno).context("failed to signal process group " + std::to_string(pgid)));
        }
    }
    if (!signalled) {
        if (::kill(target, SIGKILL) == 0) {
            signalled = true;
        } else if (errno != ESRCH) {
            return fail(Error::from_errno(errno).context("failed to signal pid " + std::to_string(pid)));
        }
    }
    if (signalled) {
        const auto since = std::chrono::steady_clock::now();
        while (process_alive(pid) && std::chrono::steady_clock::now() - since < kSignalWait)
            std::this_thread::sleep_for(kSignalPoll);
        if (process_alive(pid))
            return fail("native shell " + std::string(id) + " pid " + std::to_string(pid) + " did not exit after signal " +
                        std::to_string(SIGKILL));
    }
    ZEL_TRY(manager.mark_record_exited(record, -SIGKILL));
    return true;
}

}  // namespace

namespace detail {

Result<> InputWriter::write_all(std::string_view bytes) {
    SigpipeHold hold;
    size_t done = 0;
    auto progress = std::chrono::steady_clock::now();
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            progress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto waited = std::chrono::steady_clock::now() - progress;
            if (waited >= kInputStallLimit) return fail("native shell input did not drain");
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(kInputStallLimit - waited);
            pollfd p{fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0 && errno != EINTR)
                return fail_errno(errno);
            continue;
        }
        if (n < 0 && errno == EPIPE) hold.raised();
        return fail_errno(n < 0 ? errno : EIO);
    }
    return {};
}

}  // namespace detail

Result<bool> BrineNativeManager::write_blocking(std::string_view id, std::string_view bytes) const {
    std::shared_ptr<detail::InputWriter> input;
    {
        auto& tables = *core().tables;
        std::lock_guard lock(tables.state_mutex);
        auto it = tables.state.entries.find(id);
        if (it == tables.state.entries.end()) return false;
        if (!it->second.stdin_writer) return fail("native shell " + std::string(id) + " does not expose stdin");
        input = it->second.stdin_writer;
    }
    // The writer's descriptor writes straight through: nothing to flush.
    BrineNativeInputWrite write(std::move(input), std::string(bytes));
    ZEL_TRY(write.finish_blocking());
    return true;
}

Result<BrineNativeInputWrite> BrineNativeManager::input_write(std::string_view id, std::string bytes) const {
    auto& tables = *core().tables;
    std::lock_guard lock(tables.state_mutex);
    auto it = tables.state.entries.find(id);
    if (it == tables.state.entries.end()) return fail(not_live(id));
    if (!it->second.stdin_writer) return fail("native shell " + std::string(id) + " does not expose stdin");
    return BrineNativeInputWrite(it->second.stdin_writer, std::move(bytes));
}

// ---------------------------------------------------------------------------
// BrineNativeInputWrite

BrineNativeInputWrite::BrineNativeInputWrite(std::shared_ptr<detail::InputWriter> input, std::string bytes)
    : input_(std::move(input)), bytes_(std::move(bytes)) {}

BrineNativeInputWrite::BrineNativeInputWrite(BrineNativeInputWrite&& o) noexcept
    : input_(std::move(o.input_)), bytes_(std::move(o.bytes_)), written_(o.written_), held_(std::exchange(o.held_, false)) {}

BrineNativeInputWrite::~BrineNativeInputWrite() {
    if (held_) input_->permit.release();
}

Result<bool> BrineNativeInputWrite::write_now() {
    if (written_ == bytes_.size()) return true;
    if (!input_->nonblocking) return false;
    if (!held_) {
        if (!input_->permit.try_acquire()) return false;
        held_ = true;
    }
    SigpipeHold hold;
    while (written_ < bytes_.size()) {
        const ssize_t n = ::write(input_->fd.get(), bytes_.data() + written_, bytes_.size() - written_);
        if (n > 0) {
            written_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0 && errno == EPIPE) hold.raised();
        return fail_errno(n < 0 ? errno : EIO);
    }
    input_->permit.release();
    held_ = false;
    return true;
}

Result<> BrineNativeInputWrite::finish_blocking() {
    if (written_ == bytes_.size()) return {};
    if (!held_) {
        input_->permit.acquire();
        held_ = true;
    }
    auto done = input_->write_all(std::string_view(bytes_).substr(written_));
    input_->permit.release();
    held_ = false;
    if (done) written_ = bytes_.size();
    return done;
}

Result<> BrineNativeManager::write_to_pipe_blocking(std::string_view id, std::string_view bytes) const {
    auto written = write_blocking(id, bytes);
    if (!written) return fail(std::move(written.error()));
    if (!*written) return fail(not_live(id));
    return {};
}

Result<BrineShellInputResult> BrineNativeManager::write_to_shell_blocking(std::string_view id, std::string_view bytes,
                                                                          bool append_newline) const {
    auto backend = live_shell_backend(id);
    if (!backend) return fail(std::move(backend.error()));
    std::string frame(bytes);
    if (append_newline) frame.push_back('\n');
    auto written = write_blocking(id, frame);
    if (!written) return fail(std::move(written.error()));
    if (!*written) return fail(not_live(id));
    return BrineShellInputResult{.shell_id = std::string(id),
                                 .backend = std::move(*backend),
                                 .accepted = true,
                                 .bytes_written = frame.size(),
                                 .newline_appended = append_newline,
                                 .eof_sent = false};
}

Result<bool> BrineNativeManager::send_stdin_eof_blocking(std::string_view id) const {
    std::shared_ptr<detail::InputWriter> taken;
    BrineNativeShellRecord copy;
    {
        auto& tables = *core().tables;
        std::lock_guard lock(tables.state_mutex);
        auto it = tables.state.entries.find(id);
        if (it == tables.state.entries.end()) return false;
        auto& entry = it->second;
        if (!entry.stdin_writer) return fail("native shell " + std::string(id) + " does not expose stdin EOF");
        taken = std::move(entry.stdin_writer);
        entry.stdin_writer.reset();
        entry.record.capabilities.stdin_write = false;
        entry.record.capabilities.stdin_eof = false;
        entry.record.updated_at_ms = now_ms();
        // The input is out of the entry either way; a failed write of the
        // record is still reported.
        ZEL_TRY(persist_record(entry.record, entry.record_path));
        copy = entry.record;
    }
    // The descriptor closes here, or when a write still holding it ends: the
    // child then reads end of file (a terminal keeps its other master copies).
    taken.reset();
    publish_lifecycle(BrineNativeLifecycleKind::Updated, std::move(copy));
    return true;
}

Result<BrineShellInputResult> BrineNativeManager::send_shell_eof_blocking(std::string_view id) const {
    auto backend = live_shell_backend(id);
    if (!backend) return fail(std::move(backend.error()));
    auto sent = send_stdin_eof_blocking(id);
    if (!sent) return fail(std::move(sent.error()));
    if (!*sent) return fail(not_live(id));
    return BrineShellInputResult{.shell_id = std::string(id),
                                 .backend = std::move(*backend),
                                 .accepted = true,
                                 .bytes_written = 0,
                                 .newline_appended = false,
                                 .eof_sent = true};
}

Result<bool> BrineNativeManager::terminate_shell_blocking(std::string_view id) const {
    std::shared_ptr<detail::ChildHandle> child;
    bool live = false;
    {
        auto& tables = *core().tables;
        std::lock_guard lock(tables.state_mutex);
        if (auto it = tables.state.entries.find(id); it != tables.state.entries.end()) {
            if (it->second.record.status == BrineNativeShellStatus::Exited) return true;
            live = true;
            child = it->second.child;
        }
    }
    if (live) {
        // Only the signal: the reactor reaps the child and records its exit.
        if (!child) return true;
        std::lock_guard lock(child->mutex);
        auto ended = child->child.try_wait();
        if (!ended) return fail(std::move(ended.error()));
        if (*ended) return true;
        ZEL_TRY(child->child.kill(SIGKILL));
        return true;
    }
    // Not among the live shells: only its record on disk knows of it.
    auto path = core_->store.record_path_for(id);
    if (!path) return false;
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return false;
    auto stored = load_stored_record(*path);
    if (!stored) return fail(std::move(stored.error()));
    return terminate_recorded(*this, id, *stored);
}

Result<> BrineNativeManager::terminate_shell_strict_blocking(std::string_view id) const {
    auto done = terminate_shell_blocking(id);
    if (!done) return fail(std::move(done.error()));
    if (!*done) return fail(not_live(id));
    return {};
}

boost::asio::awaitable<Result<>> BrineNativeManager::terminate_shell(std::string id) const {
    auto job = [manager = *this, id = std::move(id)]() { return manager.terminate_shell_strict_blocking(id); };
    std::optional<Result<>> outcome;
    std::string failure;
    try {
        outcome.emplace(co_await zel::blocking(std::move(job)));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!outcome) co_return fail(Error(std::move(failure)).context("native shell terminate task failed"));
    co_return std::move(*outcome);
}

Result<> BrineNativeManager::discard_shell_blocking(std::string_view id, std::chrono::milliseconds limit) const {
    auto& tables = *core().tables;
    std::shared_ptr<detail::ChildHandle> child;
    {
        std::lock_guard lock(tables.state_mutex);
        auto it = tables.state.entries.find(id);
        if (it == tables.state.entries.end()) return {};
        child = it->second.child;
    }
    if (child) {
        std::lock_guard lock(child->mutex);
        ZEL_TRY(child->child.kill(SIGKILL));
    }

    // The reactor reaps the child and records the exit in its next pass.
    auto exited = [&] {
        std::lock_guard lock(tables.state_mutex);
        auto it = tables.state.entries.find(id);
        return it == tables.state.entries.end() || it->second.record.status == BrineNativeShellStatus::Exited;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kDiscardPoll);
    if (!exited()) {
        // No reactor pass came in time (or none watches it): reap here and
        // record the exit as the reactor would have.
        std::optional<process::ExitStatus> status;
        uint32_t pid = 0;
        if (child) {
            std::lock_guard lock(child->mutex);
            pid = static_cast<uint32_t>(child->child.id());
            auto reaped = child->child.try_wait();
            if (!reaped) return fail(std::move(reaped.error()));
            status = *reaped;
        }
        if (child && !status)
            return fail("native shell " + std::string(id) + " pid " + std::to_string(pid) +
                        " did not exit after signal " + std::to_string(SIGKILL));
        if (auto record = get_shell(id); record && *record && (*record)->status == BrineNativeShellStatus::Running) {
            const int32_t code = status && status->signal == 0 ? status->code : -1;
            ZEL_TRY(mark_record_exited(**record, code));
        }
    }

    // Out of the table; what the entry held (descriptors, logs) is released
    // after the lock, as a log's last write is file work.
    std::optional<detail::NativeShellEntry> removed;
    {
        std::lock_guard lock(tables.state_mutex);
        auto it = tables.state.entries.find(id);
        if (it != tables.state.entries.end() && it->second.child == child) {
            removed.emplace(std::move(it->second));
            tables.state.entries.erase(it);
        }
    }
    std::shared_ptr<detail::AsyncDirectOutput> reader;
    {
        std::lock_guard lock(core().async_mutex);
        if (auto it = core().async_outputs.find(id); it != core().async_outputs.end()) {
            reader = std::move(it->second);
            core().async_outputs.erase(it);
        }
    }
    return {};
}

}  // namespace zel::brine
