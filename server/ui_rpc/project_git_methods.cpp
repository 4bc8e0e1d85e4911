#include "server/ui_rpc/project_git_methods.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "server/ui_rpc/project_start.hpp"
#include "server/ui_rpc/ui_rpc.hpp"

namespace zel::server::ui_rpc {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

enum class PathAction { stage, unstage, restore };

const char* method_name(PathAction action) {
    switch (action) {
        case PathAction::stage: return "project.git.stage";
        case PathAction::unstage: return "project.git.unstage";
        case PathAction::restore: return "project.git.restore";
    }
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

asio::awaitable<Outcome> project_git_remote(const UiRpcHandles& handles, rpc::Call& call) {
    const Json& params = call.request.params;
    auto start = co_await project_start_from_params(handles, params);
    if (!start) co_return std::unexpected(std::move(start.error()));
    auto action = required_string(params, "action");
    if (!action) co_return std::unexpected(std::move(action.error()));

    auto slot = RemoteGitSlot::try_claim(handles.remote_git_running, kRemoteGitActionLimit);
    if (!slot) {
        log::warn(kUiRpcLog, "remote git action refused: too many running",
                  {{"limit", std::to_string(kRemoteGitActionLimit)}});
        co_return std::unexpected(internal_rpc_error(kRemoteGitBusy));
    }
    // ProjectGit matches the action against its table before it looks for
    // the repository, and kills git (with whatever git started) at its limit.
    auto job = [git = handles.project_git, start = std::move(*start), action = std::move(*action),
                slot = std::move(*slot)] { return git.remote_action(start, action); };
    auto reply = co_await run_blocking(std::move(job));
    if (!reply) {
        log_failure("project.git.remote");
        co_return std::unexpected(std::move(reply.error()));
    }
    log::debug(kUiRpcLog, "project git action done", {{"method", "project.git.remote"}});
    co_return std::move(*reply);
}

}  // namespace

std::optional<RemoteGitSlot> RemoteGitSlot::try_claim(std::shared_ptr<std::atomic<unsigned>> running,
                                                      unsigned limit) {
    unsigned now = running->load();
    do {
        if (now >= limit) return std::nullopt;
    } while (!running->compare_exchange_weak(now, now + 1));
    return RemoteGitSlot(std::move(running));
}

RemoteGitSlot& RemoteGitSlot::operator=(RemoteGitSlot&& other) noexcept {
    if (this != &other) {
        release();
        running_ = std::move(other.running_);
    }
    return *this;
}

RemoteGitSlot::~RemoteGitSlot() { release(); }

void RemoteGitSlot::release() {
    if (running_) running_->fetch_sub(1);
    running_.reset();
}

void add_project_git_methods(rpc::MethodTable& table, const Handles& handles) {
    add_method(table, handles, "project.git.stage", project_git_paths<PathAction::stage>);
    add_method(table, handles, "project.git.unstage", project_git_paths<PathAction::unstage>);
    add_method(table, handles, "project.git.restore", project_git_paths<PathAction::restore>);
    add_method(table, handles, "project.git.commit", project_git_commit);
    add_method(table, handles, "project.git.remote", project_git_remote);
}

}  // namespace zel::server::ui_rpc
