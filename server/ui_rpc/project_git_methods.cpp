/*
 * Runs the project panel's git methods. Each first works out the request's start directory. Stage,
 * unstage, restore and commit then run through edits::ProjectGit on the blocking pool. A remote
 * action first finds the repository, then claims a RemoteGitSlot from the shared running counter,
 * then runs git as a child awaited on the request's own task. That child's two output pipes are
 * drained while its exit is awaited, and its process group is killed if the time limit fires
 * first. Failures are logged by method name only.
 */
#include "server/ui_rpc/project_git_methods.hpp"

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "server/ui_rpc/project_start.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using edits::GitOutput;

// The three path methods share one coroutine template; the action picks both the ProjectGit call
// and the method name used in the log.
enum class PathAction { stage, unstage, restore };

const char* method_name(PathAction action) {
    switch (action) {
        case PathAction::stage: return "project.git.stage";
        case PathAction::unstage: return "project.git.unstage";
        case PathAction::restore: return "project.git.restore";
    }
    // Reached only for a value outside the three enumerators, since the switch returns for each of
    // them.
    return "";
}

Result<Json> run_path_action(const edits::ProjectGit& git, PathAction action, const stdfs::path& start,
                             const std::vector<std::string>& targets) {
    switch (action) {
        case PathAction::stage: return git.stage_paths(start, targets);
        case PathAction::unstage: return git.unstage_paths(start, targets);
        case PathAction::restore: return git.restore_paths(start, targets);
    }
    return fail("unknown project git action");
}

// The size of a reply's path list, for the log.
std::string paths_count(const Json& reply) {
    auto it = reply.find("paths");
    return std::to_string(it != reply.end() && it->is_array() ? it->size() : 0);
}

// The error's text stays out of the log: it carries git's own output.
void log_failure(const char* method) { log::debug(kUiRpcLog, "project git action failed", {{"method", method}}); }

template <PathAction Action>
asio::awaitable<Outcome> project_git_paths(const UiRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    auto start = co_await project_start_from_params(handles, params);
    if (!start) co_return std::unexpected(std::move(start.error()));

    // The init-captures hold the ProjectGit handle, the start directory and the targets by value,
    // so the blocking job does not depend on the coroutine's locals once it suspends.
    auto job = [git = handles.project_git, start = std::move(*start), targets = paths_from_params(params)] {
        return run_path_action(git, Action, start, targets);
    };
    auto reply = co_await run_blocking(std::move(job));
    if (!reply) {
        log_failure(method_name(Action));
        co_return std::unexpected(std::move(reply.error()));
    }
    log::debug(kUiRpcLog, "project git action done", {{"method", method_name(Action)}, {"paths", paths_count(*reply)}});
    co_return std::move(*reply);
}

asio::awaitable<Outcome> project_git_commit(const UiRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    auto start = co_await project_start_from_params(handles, params);
    if (!start) co_return std::unexpected(std::move(start.error()));
    // A blank message is the client's mistake: no git runs for it.
    auto message = required_string(params, "message");
    if (!message) co_return std::unexpected(std::move(message.error()));

    auto job = [git = handles.project_git, start = std::move(*start), message = std::move(*message)] {
        return git.commit_staged(start, message);
    };
    auto reply = co_await run_blocking(std::move(job));
    if (!reply) {
        log_failure("project.git.commit");
        co_return std::unexpected(std::move(reply.error()));
    }
    log::debug(kUiRpcLog, "project git action done", {{"method", "project.git.commit"}});
    co_return std::move(*reply);
}

// Reads a pipe to its end. What passes the cap is read and dropped, so git
// never stalls on a full pipe.
asio::awaitable<Result<std::string>> read_to_end(asio::posix::stream_descriptor pipe) {
    std::string text;
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), use_tuple);
        // What is left before the cap; the min keeps it at zero rather than wrapping once the text
        // is full. With 100 bytes left and a 16 KiB read, 100 are kept and the rest dropped, and
        // later reads keep zero but still drain the pipe.
        const size_t room = kRemoteGitOutputLimit - std::min(text.size(), kRemoteGitOutputLimit);
        text.append(buffer.data(), std::min(n, room));
        // This read's bytes are appended before end-of-file or an error is checked, so nothing
        // that came with the last read is lost.
        if (ec == asio::error::eof) co_return text;
        if (ec) co_return fail(Error::from_errno(ec.value()));
    }
}

// Waits for both output streams to end and for the child to exit.
asio::awaitable<Result<process::Captured>> collect(process::Child child, asio::posix::stream_descriptor out,
                                                   asio::posix::stream_descriptor err) {
    auto read_out = read_to_end(std::move(out));
    auto read_err = read_to_end(std::move(err));
    auto exited = child.wait();
    // Both pipes are read while the exit is awaited, so git never blocks writing to a pipe nobody
    // reads before it exits.
    auto [out_text, err_text, status] = co_await (std::move(read_out) && std::move(read_err) && std::move(exited));
    if (!out_text) co_return fail(std::move(out_text.error()));
    if (!err_text) co_return fail(std::move(err_text.error()));
    if (!status) co_return fail(std::move(status.error()));
    process::Captured captured{*status, std::move(*out_text), std::move(*err_text)};
    co_return captured;
}

// Runs a remote git command on the request's task: the child is awaited, not
// a thread. When the limit passes, or the task is dropped (the server stops),
// git and whatever it started are killed.
asio::awaitable<Result<GitOutput>> run_remote_git(const stdfs::path& root, const std::vector<std::string>& args) {
    auto ex = co_await asio::this_coro::executor;
    process::Command command = edits::git_command(root, args);
    command.in = process::Stdio::null;
    command.out = process::Stdio::pipe;
    command.err = process::Stdio::pipe;
    auto child = process::Child::spawn(command);
    if (!child) co_return fail(std::move(child.error()));
    auto out = child->take_stdout(ex);
    auto err = child->take_stderr(ex);
    if (!out || !err) co_return fail("git output pipes are missing");

    asio::steady_timer limit(ex, kRemoteGitTimeLimit);
    auto finished = collect(*child, std::move(*out), std::move(*err));
    // The || operator ends whichever side loses: when the timer finishes first, the collection is
    // abandoned and index 1 is set.
    auto which = co_await (std::move(finished) || limit.async_wait(use_tuple));
    if (which.index() == 1) {
        (void)child->kill_group(SIGKILL);
        co_return fail("Remote Git operation timed out after " + std::to_string(kRemoteGitTimeLimit.count()) +
                       " seconds");
    }
    auto captured = std::get<0>(std::move(which));
    if (!captured) co_return fail(std::move(captured.error()));
    // The exit status and both captured streams become either the reply's output or an error in
    // edits::output_to_result.
    co_return edits::output_to_result(*captured, args);
}

asio::awaitable<Outcome> project_git_remote(const UiRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    auto start = co_await project_start_from_params(handles, params);
    if (!start) co_return std::unexpected(std::move(start.error()));
    auto action = required_string(params, "action");
    if (!action) co_return std::unexpected(std::move(action.error()));
    auto args = edits::remote_action_args(*action);
    // An action with no argument list is refused before the repository is looked up or any slot is
    // taken.
    if (!args) co_return std::unexpected(internal_rpc_error("Unsupported remote Git action"));

    // Finding the repository reads the disk, so it runs on the blocking pool, and it runs before
    // the slot is claimed. A path outside any repository therefore never holds a place.
    auto discover = [start = std::move(*start)] { return edits::discover_project_repo(start); };
    auto root = co_await run_blocking(std::move(discover));
    if (!root) co_return std::unexpected(std::move(root.error()));

    // The slot lives in this frame, so it is given back when the coroutine ends, whether by reply,
    // timeout or the task being dropped.
    auto slot = RemoteGitSlot::try_claim(handles.remote_git_running, kRemoteGitActionLimit);
    if (!slot) {
        log::warn(kUiRpcLog, "remote git action refused: too many running",
                  {{"limit", std::to_string(kRemoteGitActionLimit)}});
        co_return std::unexpected(internal_rpc_error(kRemoteGitBusy));
    }
    auto output = co_await run_remote_git(*root, *args);
    if (!output) {
        log_failure("project.git.remote");
        co_return std::unexpected(internal_rpc_error(output.error()));
    }
    log::debug(kUiRpcLog, "project git action done", {{"method", "project.git.remote"}});
    Json reply{{"ok", true},
               {"root", text::lossy_utf8(root->native())},
               {"action", *action},
               {"stdout", std::move(output->stdout_text)},
               {"stderr", std::move(output->stderr_text)},
               {"transport", "rpc"}};
    co_return reply;
}

}  // namespace

std::optional<RemoteGitSlot> RemoteGitSlot::try_claim(std::shared_ptr<std::atomic<unsigned>> running,
                                                      unsigned limit) {
    // compare_exchange_weak reloads `now` when it fails, so the limit is checked again against the
    // latest count. With a limit of 4 and a count of 3, two racing claims both see 3; only one
    // moves it to 4, and the other then sees 4 and gets nothing.
    unsigned now = running->load();
    do {
        if (now >= limit) return std::nullopt;
    } while (!running->compare_exchange_weak(now, now + 1));
    return RemoteGitSlot(std::move(running));
}

RemoteGitSlot& RemoteGitSlot::operator=(RemoteGitSlot&& other) noexcept {
    // Guarding against self-move matters because release would otherwise drop the place this slot
    // itself holds.
    if (this != &other) {
        // The place this slot already holds is given back before the other's is taken, so
        // overwriting a held slot does not leave the count one too high.
        release();
        running_ = std::move(other.running_);
    }
    return *this;
}

RemoteGitSlot::~RemoteGitSlot() { release(); }

void RemoteGitSlot::release() {
    // Resetting to null makes a second release, as from the destructor after a move-assignment, a
    // no-op, so each place is given back once.
    if (running_) running_->fetch_sub(1);
    running_.reset();
}

// The three path actions register one instantiation each of the shared template; commit and remote
// have their own coroutines.
void add_project_git_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "project.git.stage", project_git_paths<PathAction::stage>);
    add_method(table, handles, "project.git.unstage", project_git_paths<PathAction::unstage>);
    add_method(table, handles, "project.git.restore", project_git_paths<PathAction::restore>);
    add_method(table, handles, "project.git.commit", project_git_commit);
    add_method(table, handles, "project.git.remote", project_git_remote);
}

}  // namespace zel::server::ui_rpc
