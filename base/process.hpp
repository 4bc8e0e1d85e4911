// Child processes: started from an argument vector (never a shell), with
// optional pipes for the standard streams, reaped without SIGCHLD handlers.
//
// A `Child` is a handle shared by its copies; the process is killed (SIGKILL)
// and reaped when the last copy goes while it still runs (with its whole
// process group when it leads one of its own), so nothing started here
// outlives its owner by accident. Exits are noticed through a pidfd
// (poll-readable when the process ends), or by polling waitpid on a timer
// where the kernel has no pidfd. Every method is safe from any thread.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace zel::process {

namespace asio = boost::asio;

// What a standard stream of the child is connected to.
enum class Stdio {
    inherit,  // the parent's own stream
    null,     // /dev/null
    pipe,     // a new pipe; the parent's end is handed out by the Child
    fd,       // a descriptor of the caller's (`Command::in_fd` and its kin),
              // such as a terminal's slave side; the caller keeps and closes it
};

struct Command {
    // Looked up on PATH when it holds no "/".
    std::string program{};
    // The arguments after the program name (argv[0] is the program).
    std::vector<std::string> args{};
    // The working directory; the parent's when absent.
    std::optional<std::filesystem::path> cwd{};
    // Set on top of the inherited environment; a later entry of the same name
    // wins over an earlier one.
    std::vector<std::pair<std::string, std::string>> env{};
    // Names removed from the inherited environment (before `env` applies).
    std::vector<std::string> unset{};
    Stdio in = Stdio::inherit;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    // Starts the child as the leader of a process group of its own, so that
    // whatever it starts in turn (hooks, helpers) can be killed with it: the
    // kill on drop and a time limit then signal the whole group.
    bool own_group = false;
    // The descriptors for streams of kind `Stdio::fd`, each a copy in the
    // child; the parent's own descriptor is left as it is.
    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
};

struct ExitStatus {
    // The exit code, or -1 when a signal ended the process.
    int code = -1;
    // The signal that ended the process, 0 when it exited.
    int signal = 0;

    bool success() const { return signal == 0 && code == 0; }
    // "exit status: 3" or "signal: 9 (SIGKILL)".
    std::string to_string() const;
};

// What `run_captured` gives back: the exit status, or nothing when the time
// limit ended the run, and both output streams in full.
struct Captured {
    std::optional<ExitStatus> status;
    std::string out;
    std::string err;

    bool timed_out() const { return !status; }
};

class Child;

// Runs the command to its end on the calling thread (a blocking-pool thread,
// never an I/O thread): standard input is /dev/null, standard output and
// error are captured whatever the command says. When `limit` passes first,
// the child (its whole group when it has one of its own) is killed and reaped,
// and the result says it timed out. Fails only when the child cannot start or
// be waited for.
Result<Captured> run_captured(Command command, std::chrono::milliseconds limit);

class Child {
public:
    // Starts the command. Pipe ends of the parent are close-on-exec; the child
    // gets no descriptor but its three standard streams, and default signal
    // dispositions. A start that fails half-way closes what it opened.
    static Result<Child> spawn(const Command& command);

    pid_t id() const;

    // The parent's pipe ends, each handed out once (empty when the stream is
    // not a pipe or was taken). The descriptors are bound to `ex`.
    std::optional<asio::posix::stream_descriptor> take_stdin(const asio::any_io_executor& ex);
    std::optional<asio::posix::stream_descriptor> take_stdout(const asio::any_io_executor& ex);
    std::optional<asio::posix::stream_descriptor> take_stderr(const asio::any_io_executor& ex);

    // The parent's pipe ends as plain descriptors (blocking, close-on-exec),
    // for callers that read or write them on threads of their own; each end
    // is handed out once, by this or by the `take_*` above.
    UniqueFd take_stdin_fd();
    UniqueFd take_stdout_fd();
    UniqueFd take_stderr_fd();

    // Reaps the process when it has ended; nothing when it still runs.
    Result<std::optional<ExitStatus>> try_wait() const;
    // Completes when the process has ended and is reaped. Any number of
    // waiters, from any executor; cancellable (per-operation cancellation),
    // in which case it fails with "operation cancelled".
    asio::awaitable<Result<ExitStatus>> wait() const;
    // Blocks the calling thread (never an I/O thread) until the process has
    // ended and is reaped, or `limit` has passed (then nothing).
    Result<std::optional<ExitStatus>> wait_blocking(std::chrono::milliseconds limit) const;
    // Sends a signal; does nothing (and succeeds) once the process is reaped.
    Result<> kill(int signal) const;
    // Sends a signal to the child's own process group (the command asked for
    // one), which may outlive the child itself; to the child alone otherwise.
    Result<> kill_group(int signal) const;

    struct State;

private:
    friend Result<Captured> run_captured(Command command, std::chrono::milliseconds limit);
    explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace zel::process
