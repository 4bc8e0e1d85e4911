// The project panel's git actions on the repository that holds a project:
// stage, unstage, restore (discard changes), commit, and the remote actions
// fetch, pull and push. The repository is found and read with libgit2; every
// change is made by the `git` command, run with an argument vector in a
// process group of its own, with git's repository-selecting variables taken
// out of its environment, pathspecs read literally, no terminal prompts and a
// time limit after which the whole group is killed.
//
// Every call is synchronous: callers run it on the blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zel::process {
struct Command;
struct Captured;
}  // namespace zel::process

namespace zel::server::edits {

// The captured output of one successful git command, invalid UTF-8 replaced.
struct GitOutput {
    std::string stdout_text;
    std::string stderr_text;
};

// The repository root for a project path: the work tree directory (as
// libgit2 gives it, ending in "/"), or the git directory of a bare
// repository. Fails with "No git repository found from {path}".
Result<std::filesystem::path> discover_project_repo(const std::filesystem::path& project);

// The targets an action works on: trimmed, blanks dropped, each checked to be
// a relative path that stays inside the repository, sorted by bytes, unique.
Result<std::vector<std::string>> validate_targets(const std::vector<std::string>& paths);

// The repository's status: each path (the old side of a rename) with its
// libgit2 status bits.
Result<std::map<std::string, std::uint32_t>> collect_statuses(const std::filesystem::path& root);

// `git -C root args... paths...` as every action runs it: in a group of its
// own, without the server's repository-selecting variables, pathspecs
// literal, no terminal prompt. Its streams are the caller's to set.
process::Command git_command(const std::filesystem::path& root, const std::vector<std::string>& args,
                             const std::vector<std::string>& paths = {});

// A finished git command's output (invalid UTF-8 replaced), or "git {args}
// failed" with ": " and its trimmed standard error when there is any.
Result<GitOutput> output_to_result(const process::Captured& captured, const std::vector<std::string>& args);

// The git arguments of a remote action ("fetch", "pull", "push", matched
// exactly after trimming); nothing for any other text.
std::optional<std::vector<std::string>> remote_action_args(std::string_view action);

class ProjectGit {
public:
    // Local actions (each git command of them) and remote actions end after
    // their limits; the limits are parameters so that tests can use short ones.
    explicit ProjectGit(std::chrono::seconds local_limit = std::chrono::seconds(120),
                        std::chrono::seconds remote_limit = std::chrono::seconds(120));

    // Stages the targets, or every change of the work tree when no target is
    // left. {"ok", "paths", "root", "transport"}.
    Result<nlohmann::json> stage_paths(const std::filesystem::path& project, const std::vector<std::string>& paths) const;
    // Puts the targets' index entries back to HEAD (both sides of a rename);
    // an empty list means every path with a status. Same keys as staging.
    Result<nlohmann::json> unstage_paths(const std::filesystem::path& project, const std::vector<std::string>& paths) const;
    // Discards every change of the targets, index and work tree, deleting new
    // files (never a folder that holds a repository, never through a link out
    // of the root); an empty list means every path with a status.
    // {"ok", "paths", "restored", "root", "transport"}.
    Result<nlohmann::json> restore_paths(const std::filesystem::path& project, const std::vector<std::string>& paths) const;
    // Commits what is staged. {"commit", "commit_short", "ok", "root", "stderr",
    // "stdout", "transport"}.
    Result<nlohmann::json> commit_staged(const std::filesystem::path& project, std::string_view message) const;
    // "fetch", "pull" (fast-forward only) or "push", matched exactly after
    // trimming. {"action", "ok", "root", "stderr", "stdout", "transport"}.
    Result<nlohmann::json> remote_action(const std::filesystem::path& project, std::string_view action) const;

    // `git -C root args...`, and the same with each path appended as one argument.
    Result<GitOutput> run_git(const std::filesystem::path& root, const std::vector<std::string>& args) const;
    Result<GitOutput> run_git_pathspec(const std::filesystem::path& root, const std::vector<std::string>& args,
                                       const std::vector<std::string>& paths) const;

private:
    std::chrono::seconds local_limit_;
    std::chrono::seconds remote_limit_;
};

}  // namespace zel::server::edits
