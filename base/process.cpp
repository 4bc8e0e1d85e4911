#include "base/process.hpp"

#include "base/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/async.hpp"

extern char** environ;

namespace zel::process {
namespace {

// How often an exit is looked for when the kernel offers no pidfd.
constexpr auto poll_interval = std::chrono::milliseconds(10);

using Fd = UniqueFd;

struct PipePair {
    Fd read;
    Fd write;
};

Result<PipePair> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno).context("failed to create a pipe"));
    return PipePair{Fd(fds[0]), Fd(fds[1])};
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

ExitStatus status_of(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
    }
    return s;
}

// The environment block: the inherited variables less the removed names, with
// the overrides applied, in their inherited order, new names appended in the
// order given.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides,
                                          const std::vector<std::string>& unset) {
    std::vector<std::string> out;
    std::unordered_map<std::string, std::size_t> index;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        std::string name(entry.substr(0, eq));
        if (index.contains(name)) continue;
        if (std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
        index.emplace(std::move(name), out.size());
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) {
        std::string entry = name + "=" + value;
        if (auto it = index.find(name); it != index.end()) {
            out[it->second] = std::move(entry);
        } else {
            index.emplace(name, out.size());
            out.push_back(std::move(entry));
        }
    }
    return out;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// RAII holders for the spawn attributes.
struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};
struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() { posix_spawnattr_init(&value); }
    ~SpawnAttr() { posix_spawnattr_destroy(&value); }
};

}  // namespace

std::string ExitStatus::to_string() const {
    if (signal == 0) return "exit status: " + std::to_string(code);
    const char* name = sigabbrev_np(signal);
    return "signal: " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
}

struct Child::State {
    pid_t pid = -1;
    bool group = false;  // the child leads a process group of its own
    Fd pidfd;
    Fd in, out, err;

    mutable std::mutex mutex;
    std::optional<ExitStatus> status;  // set once reaped

    ~State() {
        std::lock_guard lock(mutex);
        // A spawn that failed leaves pid -1: kill(-1) would hit every process.
        if (status || pid <= 0) return;
        // The unreaped leader keeps its id, so the group id cannot name anyone
        // else yet.
        if (group) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) return;
        // The kill lands at once, but the exit may take a moment: reap on the
        // blocking pool rather than stall whoever dropped the last handle.
        asio::post(blocking_pool(), [pid = pid] {
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        });
    }

    // Reaps without blocking; the lock is held.
    Result<std::optional<ExitStatus>> reap_locked() {
        if (status) return status;
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return fail(Error::from_errno(errno).context("failed to wait for child process"));
        if (r == 0) return std::optional<ExitStatus>{};
        status = status_of(raw);
        pidfd.reset();
        return status;
    }
};

Result<Child> Child::spawn(const Command& command) {
    auto state = std::make_shared<State>();
    FileActions actions;
    SpawnAttr attr;

    // Pipes: the child's ends are dup2'ed onto 0, 1 and 2 (which clears their
    // close-on-exec flag there); every other descriptor is closed in the child.
    std::optional<PipePair> pipes[3];
    const Stdio modes[3] = {command.in, command.out, command.err};
    const int given[3] = {command.in_fd, command.out_fd, command.err_fd};
    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[fd]) {
            case Stdio::inherit: break;
            case Stdio::fd:
                // A descriptor already on 0, 1 or 2 would be left close-on-exec
                // by a dup2 onto itself on older C libraries: refuse those.
                if (given[fd] < 3) return fail("invalid descriptor for a child's standard stream");
                posix_spawn_file_actions_adddup2(&actions.value, given[fd], fd);
                break;
            case Stdio::null:
                posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::pipe: {
                auto p = make_pipe();
                if (!p) return fail(std::move(p.error()));
                pipes[fd] = std::move(*p);
                const int child_end = fd == 0 ? pipes[fd]->read.get() : pipes[fd]->write.get();
                posix_spawn_file_actions_adddup2(&actions.value, child_end, fd);
                break;
            }
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
    std::string cwd;
    if (command.cwd) {
        cwd = command.cwd->native();
        posix_spawn_file_actions_addchdir_np(&actions.value, cwd.c_str());
    }

    // Default dispositions for what the server ignores or handles (ignored
    // signals would otherwise stay ignored across exec), and an empty mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr.value, &defaults);
    posix_spawnattr_setsigmask(&attr.value, &mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (command.own_group) {
        posix_spawnattr_setpgroup(&attr.value, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr.value, flags);

    std::vector<std::string> argv_text;
    argv_text.reserve(command.args.size() + 1);
    argv_text.push_back(command.program);
    for (const auto& a : command.args) argv_text.push_back(a);
    auto argv = pointers_to(argv_text);
    auto env_text = environment_with(command.env, command.unset);
    auto envp = pointers_to(env_text);

    pid_t pid = -1;
    const bool search = command.program.find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, command.program.c_str(), &actions.value, &attr.value, argv.data(), envp.data())
                          : ::posix_spawn(&pid, command.program.c_str(), &actions.value, &attr.value, argv.data(), envp.data());
    if (rc != 0) return fail(Error::from_errno(rc));  // pipes close with `pipes`

    state->pid = pid;
    state->group = command.own_group;
    state->pidfd = Fd(open_pidfd(pid));
    if (pipes[0]) state->in = std::move(pipes[0]->write);
    if (pipes[1]) state->out = std::move(pipes[1]->read);
    if (pipes[2]) state->err = std::move(pipes[2]->read);
    // The child's ends close here, with `pipes`, so end-of-file works.
    return Child(std::move(state));
}

pid_t Child::id() const { return state_->pid; }

namespace {

std::optional<asio::posix::stream_descriptor> take_end(std::mutex& mutex, Fd& fd, const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex);
    if (!fd) return std::nullopt;
    return asio::posix::stream_descriptor(ex, fd.release());
}

}  // namespace

UniqueFd Child::take_stdin_fd() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->in);
}
UniqueFd Child::take_stdout_fd() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->out);
}
UniqueFd Child::take_stderr_fd() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->err);
}

std::optional<asio::posix::stream_descriptor> Child::take_stdin(const asio::any_io_executor& ex) {
    return take_end(state_->mutex, state_->in, ex);
}
std::optional<asio::posix::stream_descriptor> Child::take_stdout(const asio::any_io_executor& ex) {
    return take_end(state_->mutex, state_->out, ex);
}
std::optional<asio::posix::stream_descriptor> Child::take_stderr(const asio::any_io_executor& ex) {
    return take_end(state_->mutex, state_->err, ex);
}

Result<std::optional<ExitStatus>> Child::try_wait() const {
    std::lock_guard lock(state_->mutex);
    return state_->reap_locked();
}

Result<std::optional<ExitStatus>> Child::wait_blocking(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int watch = -1;
        {
            std::lock_guard lock(state_->mutex);
            auto reaped = state_->reap_locked();
            if (!reaped || *reaped) return reaped;
            if (state_->pidfd) watch = ::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 0);
        }
        // A private duplicate, so a reap by another thread (which closes the
        // shared pidfd) cannot pull the descriptor from under the poll.
        Fd pidfd(watch);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<ExitStatus>{};
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<decltype(wait_ms)>(wait_ms, 60'000))) < 0 && errno != EINTR)
                return fail(Error::from_errno(errno).context("failed to wait for child process"));
        } else {
            std::this_thread::sleep_for(std::min(poll_interval, std::chrono::milliseconds(wait_ms)));
        }
    }
}

Result<> Child::kill(int signal) const {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return {};
    // Never signal a pid of 0 or below: those name process groups, or every
    // process we may signal.
    if (state_->pid <= 0) return fail("no child process to signal");
    if (::kill(state_->pid, signal) != 0 && errno != ESRCH) return fail(Error::from_errno(errno));
    return {};
}

Result<> Child::kill_group(int signal) const {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return {};
    if (state_->pid <= 0) return fail("no child process to signal");
    const pid_t target = state_->group ? -state_->pid : state_->pid;
    if (::kill(target, signal) != 0 && errno != ESRCH) return fail(Error::from_errno(errno));
    return {};
}

namespace {

// Whether the child has ended, without reaping it: an unreaped child keeps its
// process id (and so its group id) from being handed to anyone else.
Result<bool> has_ended(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
        if (errno != EINTR) return fail(Error::from_errno(errno).context("failed to wait for child process"));
    }
}

// Appends what is readable on `fd`; closes it at end of file.
void drain(Fd& fd, std::string& into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buf) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        fd.reset();  // end of file, or an error that no read will mend
        return;
    }
}

}  // namespace

Result<Captured> run_captured(Command command, std::chrono::milliseconds limit) {
    command.in = Stdio::null;
    command.out = Stdio::pipe;
    command.err = Stdio::pipe;
    auto child = Child::spawn(command);
    if (!child) return fail(std::move(child.error()));
    auto& state = *child->state_;
    Fd out, err;
    {
        std::lock_guard lock(state.mutex);
        out = std::move(state.out);
        err = std::move(state.err);
    }
    for (const Fd* fd : {&out, &err}) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

    Captured captured;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The output is read until both pipes end (whatever the child started may
    // hold them after it exits) and the child has ended, or time runs out.
    bool ended = false;
    for (;;) {
        if (!ended) {
            auto e = has_ended(state.pid);
            if (!e) return fail(std::move(e.error()));
            ended = *e;
        }
        if (ended && !out && !err) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[3];
        nfds_t count = 0;
        if (out) fds[count++] = {out.get(), POLLIN, 0};
        if (err) fds[count++] = {err.get(), POLLIN, 0};
        if (!ended) {
            if (state.pidfd) {
                fds[count++] = {state.pidfd.get(), POLLIN, 0};
            } else {
                wait_ms = std::min<decltype(wait_ms)>(wait_ms, poll_interval.count());
            }
        }
        const int ready = ::poll(fds, count, static_cast<int>(std::min<decltype(wait_ms)>(wait_ms, 60'000)));
        if (ready < 0 && errno != EINTR) return fail(Error::from_errno(errno).context("failed to wait for child process"));
        if (out) drain(out, captured.out);
        if (err) drain(err, captured.err);
    }

    std::lock_guard lock(state.mutex);
    if (!ended || out || err) {
        // Out of time: the whole group goes, while the unreaped leader still
        // holds the group's id.
        if (state.group) ::kill(-state.pid, SIGKILL);
        ::kill(state.pid, SIGKILL);
        int raw = 0;
        while (::waitpid(state.pid, &raw, 0) < 0 && errno == EINTR) {
        }
        state.status = status_of(raw);
        state.pidfd.reset();
        return captured;
    }
    auto reaped = state.reap_locked();
    if (!reaped) return fail(std::move(reaped.error()));
    if (!*reaped) return fail("failed to wait for child process");
    captured.status = **reaped;
    return captured;
}

namespace {

asio::awaitable<Result<ExitStatus>> wait_for(std::shared_ptr<Child::State> state);

}  // namespace

asio::awaitable<Result<ExitStatus>> Child::wait() const { return wait_for(state_); }

namespace {

asio::awaitable<Result<ExitStatus>> wait_for(std::shared_ptr<Child::State> state) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        int watch = -1;
        {
            std::lock_guard lock(state->mutex);
            auto reaped = state->reap_locked();
            if (!reaped) co_return std::unexpected(reaped.error());
            if (*reaped) co_return **reaped;
            // A private duplicate of the pidfd: every waiter has its own
            // descriptor object, bound to its own executor.
            if (state->pidfd) watch = ::fcntl(state->pidfd.get(), F_DUPFD_CLOEXEC, 0);
        }
        boost::system::error_code ec;
        if (watch >= 0) {
            asio::posix::stream_descriptor pidfd(ex, watch);
            std::tie(ec) = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
        } else {
            asio::steady_timer timer(ex, poll_interval);
            std::tie(ec) = co_await timer.async_wait(use_tuple);
        }
        if (ec == asio::error::operation_aborted) co_return fail("operation cancelled");
        if (ec) co_return fail(Error(ec.message()).context("failed to wait for child process"));
    }
}

}  // namespace

}  // namespace zel::process
