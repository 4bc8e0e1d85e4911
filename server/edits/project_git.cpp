/*
 * Carries out the project panel's git actions: libgit2 finds the repository and reads its status,
 * and the git command, run through git_command with a time limit for each command, makes every
 * change. Each action first resolves the root from the project path. It then validates the targets
 * or, for unstage and restore, falls back to every path the status lists, and answers with a JSON
 * reply built on base_reply. Unstage and restore consult a StatusIndex so that both sides of a
 * rename move together. Restore then resets the index, restores tracked files from HEAD and
 * deletes new paths itself through remove_new_path.
 */
#include "server/edits/project_git.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "server/edits/git_repo.hpp"

namespace zel::server::edits {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Variables through which git would pick another repository, index, object
// store or configuration than the one at "-C root", or read pathspecs other
// than literally. The server's own environment must not steer the actions.
const std::vector<std::string>& repository_variables() {
    // A function-local static, built on first use and shared by every command git_command builds.
    static const std::vector<std::string> names{
        "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
        "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM",
        "GIT_IMPLICIT_WORK_TREE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_GRAFT_FILE",
        "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX", "GIT_INTERNAL_SUPER_PREFIX",
        "GIT_SHALLOW_FILE", "GIT_QUARANTINE_PATH", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS",
        "GIT_ICASE_PATHSPECS"};
    return names;
}


// Space-joins arguments for error messages, e.g. {"commit", "-m", "fix it"} gives "commit -m fix
// it"; an argument holding spaces reads like several.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// Keys every action's reply starts from; each action adds its own keys to this object.
Json base_reply(const stdfs::path& root) { return Json{{"ok", true}, {"root", fs::path_text(root)}, {"transport", "rpc"}}; }

// Runs `git -C root args... paths...`; a time-out is an error of its own.
Result<process::Captured> run_raw(const stdfs::path& root, const std::vector<std::string>& args,
                                  const std::vector<std::string>& paths, std::chrono::seconds limit,
                                  const char* which) {
    // A launch failure passes on as is, but a finished command with a non-zero exit is not an
    // error here, so commit_staged can read the exit code itself.
    auto captured = process::run_captured(git_command(root, args, paths), limit);
    if (!captured) return fail(std::move(captured.error()));
    // which is "Local" or "Remote" here, e.g. a remote limit of 120 seconds gives "Remote Git
    // operation timed out after 120 seconds".
    if (captured->timed_out())
        return fail(std::string(which) + " Git operation timed out after " + std::to_string(limit.count()) + " seconds");
    return captured;
}

// Keeps first-seen order and drops repeats.
struct PathList {
    std::vector<std::string> items;
    std::set<std::string> seen;
    void add(const std::string& p) {
        // insert reports whether the path was new, so adding a, b, a leaves items as {a, b}.
        if (seen.insert(p).second) items.push_back(p);
    }
};

// Finds the status entry a target belongs to: its own, or the rename whose
// new side it is (the summary lists a rename under its new path).
class StatusIndex {
public:
    // Builds the reverse map from each rename's other side to the path the entry is listed under;
    // emplace keeps the first owner when two entries name the same side.
    explicit StatusIndex(git::StatusMap map) : map_(std::move(map)) {
        for (const auto& [path, entry] : map_) {
            if (entry.index_rename) owner_.emplace(*entry.index_rename, path);
            if (entry.worktree_rename) owner_.emplace(*entry.worktree_rename, path);
        }
    }
    // The pointer points into map_ and lives as long as this index; an exact key wins over a
    // rename side, and nullptr means neither matched.
    const std::pair<const std::string, git::StatusEntry>* find(const std::string& target) const {
        if (auto it = map_.find(target); it != map_.end()) return &*it;
        // Every value of owner_ was taken from a key of map_, so this lookup always finds an
        // entry.
        if (auto o = owner_.find(target); o != owner_.end()) return &*map_.find(o->second);
        return nullptr;
    }
    // Every path the status lists, in the map's iteration order; used when a caller names no
    // targets.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& [path, entry] : map_) out.push_back(path);
        return out;
    }

private:
    git::StatusMap map_;
    std::map<std::string, std::string> owner_;
};

// Reads a fresh status on each call, so each action sees the repository as it is at that moment.
Result<StatusIndex> load_status(const stdfs::path& root) {
    auto repo = git::discover(root);
    if (!repo) return fail(std::move(repo.error()));
    auto map = git::status_map(repo->get());
    if (!map) return fail(std::move(map.error()));
    return StatusIndex(std::move(*map));
}

// Only a truly empty request falls back to the status paths, which skip validation; a request of
// blanks alone validates to an empty list instead.
Result<std::vector<std::string>> targets_or_status_paths(const stdfs::path& root, const std::vector<std::string>& paths) {
    if (paths.empty()) {
        auto status = load_status(root);
        if (!status) return fail(std::move(status.error()));
        return status->paths();
    }
    return validate_targets(paths);
}

// Both paths resolved (no ".", "..", links or trailing separator).
bool is_within(const stdfs::path& inner, const stdfs::path& outer) {
    // Component by component, outer must be a prefix of inner: /r/a/b is within /r, /ra is not
    // ("ra" differs from "r"), and equal paths count as within.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Whether a folder holds a repository anywhere inside (a ".git" entry):
// discarding changes must never take a nested repository's history with it.
// A folder that cannot be walked counts as holding one.
bool holds_repository(const stdfs::path& dir) {
    std::error_code ec;
    // With directory_options::none the walk does not descend through directory links.
    stdfs::recursive_directory_iterator it(dir, stdfs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == ".git") return true;
    }
    // Reaching the end leaves ec clear, giving false; an error opening or stepping ends the loop
    // with ec set, giving true, so the folder is kept.
    return static_cast<bool>(ec);
}

// removed: deleted now; absent: already gone; kept: left in place, being outside the real root or
// holding a repository.
enum class Removal { removed, absent, kept };

// Deletes one new path under the root, as an entry of its own (a link is
// removed, never followed); folders go with their content.
Result<Removal> remove_new_path(const stdfs::path& root, const stdfs::path& root_real, std::string_view rel) {
    // A folder's status path ends in "/"; the entry itself is what goes.
    while (rel.size() > 1 && rel.ends_with('/')) rel.remove_suffix(1);
    // Joined to the unresolved root so the entry's own name stays as it is; only its parent is
    // resolved below.
    const stdfs::path path = root / std::string(rel);
    // A link among the parents would carry the deletion out of the root.
    std::unique_ptr<char, decltype(&std::free)> parent(::realpath(path.parent_path().c_str(), nullptr), &std::free);
    // A missing parent, or a parent component that is a file (ENOTDIR), means there is nothing to
    // delete.
    if (!parent) {
        if (errno == ENOENT || errno == ENOTDIR) return Removal::absent;
        return fail(Error::from_errno(errno).context("Failed to inspect " + path.native()));
    }
    const stdfs::path parent_real(parent.get());
    // Compared with the resolved root, so a parent reached through a link pointing elsewhere gives
    // kept rather than a deletion.
    if (!is_within(parent_real, root_real)) return Removal::kept;
    struct stat st {};
    // lstat looks at the entry itself: a link to a folder is not S_ISDIR and goes through
    // stdfs::remove, which deletes the link only.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Removal::absent;
        return fail(Error::from_errno(errno).context("Failed to inspect " + path.native()));
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        // A folder with a .git anywhere inside, or one that cannot be walked, is left whole.
        if (holds_repository(path)) return Removal::kept;
        stdfs::remove_all(path, ec);
    } else {
        stdfs::remove(path, ec);
    }
    if (ec) return fail(Error::from_errno(ec.value()).context("Failed to remove " + path.native()));
    // Folders the deleted file leaves empty go too (git keeps no empty
    // folder, so they were made for what was just discarded).
    for (auto dir = parent_real; dir != root_real && is_within(dir, root_real); dir = dir.parent_path()) {
        // rmdir fails on the first folder that still has content, which ends the climb; the loop
        // condition stops before root_real itself.
        if (::rmdir(dir.c_str()) != 0) break;
    }
    // restore_paths counts removed and absent alike.
    return Removal::removed;
}

}  // namespace

// Each path is a separate argument after args; the pathspec callers here end args with "--" so a
// path starting with "-" is not read as an option.
process::Command git_command(const stdfs::path& root, const std::vector<std::string>& args,
                             const std::vector<std::string>& paths) {
    process::Command command;
    command.program = "git";
    command.args = {"-C", root.native()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.args.insert(command.args.end(), paths.begin(), paths.end());
    command.unset = repository_variables();
    // GIT_LITERAL_PATHSPECS makes a path such as "*.c" match only that name; GIT_TERMINAL_PROMPT=0
    // makes a credential request fail rather than wait out the limit.
    command.env = {{"GIT_LITERAL_PATHSPECS", "1"}, {"GIT_TERMINAL_PROMPT", "0"}};
    // Hooks and helpers git starts go with it when time runs out.
    command.own_group = true;
    return command;
}

Result<GitOutput> output_to_result(const process::Captured& captured, const std::vector<std::string>& args) {
    // A missing status counts as failure, just as a non-zero exit does.
    if (!captured.status || !captured.status->success()) {
        const auto err = text::trim_white_space(captured.err);
        std::string message = "git " + joined(args) + " failed";
        // e.g. a failed "push" with standard error "rejected\n" gives "git push failed: rejected".
        if (!err.empty()) message += ": " + text::lossy_utf8(err);
        return fail(std::move(message));
    }
    return GitOutput{text::lossy_utf8(captured.out), text::lossy_utf8(captured.err)};
}

std::optional<std::vector<std::string>> remote_action_args(std::string_view action) {
    // Only surrounding white space is ignored; case must match, so "Push" gives nothing.
    const auto name = text::trim_white_space(action);
    if (name == "fetch") return std::vector<std::string>{"fetch"};
    // With --ff-only, diverged branches make git exit non-zero instead of merging, and the action
    // reports that failure.
    if (name == "pull") return std::vector<std::string>{"pull", "--ff-only"};
    if (name == "push") return std::vector<std::string>{"push"};
    return std::nullopt;
}

Result<stdfs::path> discover_project_repo(const stdfs::path& project) {
    auto repo = git::discover(project);
    if (!repo) return fail(std::move(repo.error()).context("No git repository found from " + project.native()));
    return git::root_of(repo->get());
}

// The set sorts by bytes and drops repeats after trimming: {" b", "a", "b", ""} gives {"a", "b"}.
Result<std::vector<std::string>> validate_targets(const std::vector<std::string>& paths) {
    std::set<std::string> out;
    for (const auto& raw : paths) {
        const std::string t(text::trim_white_space(raw));
        if (t.empty()) continue;
        if (t.starts_with('/')) return fail("Project git targets must be repo-relative paths");
        // A NUL would cut the argument short: git would see another path.
        if (t.find('\0') != std::string::npos) return fail("Project git target escapes the repository");
        // Checks every component, so "a/../../x" fails while "a/..b" passes, its component being
        // "..b".
        for (const auto& part : stdfs::path(t)) {
            const std::string& s = part.native();
            if (s == ".." || s.starts_with('/')) return fail("Project git target escapes the repository");
        }
        out.insert(t);
    }
    return std::vector<std::string>(out.begin(), out.end());
}

// Keeps only the flag bits under each listed path; the rename sides in each entry are not passed
// on.
Result<std::map<std::string, std::uint32_t>> collect_statuses(const stdfs::path& root) {
    auto repo = git::discover(root);
    if (!repo) return fail(std::move(repo.error()));
    auto map = git::status_map(repo->get());
    if (!map) return fail(std::move(map.error()));
    std::map<std::string, std::uint32_t> out;
    for (const auto& [path, entry] : *map) out.emplace(path, entry.flags);
    return out;
}

ProjectGit::ProjectGit(std::chrono::seconds local_limit, std::chrono::seconds remote_limit)
    : local_limit_(local_limit), remote_limit_(remote_limit) {}

Result<GitOutput> ProjectGit::run_git(const stdfs::path& root, const std::vector<std::string>& args) const {
    return run_git_pathspec(root, args, {});
}

Result<GitOutput> ProjectGit::run_git_pathspec(const stdfs::path& root, const std::vector<std::string>& args,
                                               const std::vector<std::string>& paths) const {
    // Each local command gets the full local limit, so an action running several commands can take
    // that long for each.
    auto captured = run_raw(root, args, paths, local_limit_, "Local");
    if (!captured) return fail(std::move(captured.error()));
    return output_to_result(*captured, args);
}

// Staging validates only and never falls back to status paths: an empty or all-blank list runs
// "git add -A" over the whole work tree.
Result<Json> ProjectGit::stage_paths(const stdfs::path& project, const std::vector<std::string>& paths) const {
    auto root = discover_project_repo(project);
    if (!root) return fail(std::move(root.error()));
    auto targets = validate_targets(paths);
    if (!targets) return fail(std::move(targets.error()));
    if (targets->empty()) {
        ZEL_TRY(run_git(*root, {"add", "-A"}));
    } else {
        ZEL_TRY(run_git_pathspec(*root, {"add", "-A", "--"}, *targets));
    }
    Json reply = base_reply(*root);
    // Reports the validated targets, which is [] when everything was staged.
    reply["paths"] = *targets;
    return reply;
}

Result<Json> ProjectGit::unstage_paths(const stdfs::path& project, const std::vector<std::string>& paths) const {
    auto root = discover_project_repo(project);
    if (!root) return fail(std::move(root.error()));
    auto targets = targets_or_status_paths(*root, paths);
    if (!targets) return fail(std::move(targets.error()));
    // An empty target list runs no git command and still replies ok.
    if (!targets->empty()) {
        // Unstaging one side of a staged rename would leave the other staged:
        // both sides go back together.
        auto status = load_status(*root);
        if (!status) return fail(std::move(status.error()));
        // For an entry listed as P with index_rename Q, a target of either P or Q sends both P and
        // Q to the reset.
        PathList list;
        for (const auto& t : *targets) {
            list.add(t);
            if (const auto* found = status->find(t)) {
                list.add(found->first);
                if (found->second.index_rename) list.add(*found->second.index_rename);
            }
        }
        // git reset with paths changes only the index; the work tree keeps its edits.
        ZEL_TRY(run_git_pathspec(*root, {"reset", "--quiet", "--"}, list.items));
    }
    Json reply = base_reply(*root);
    // Replies with the targets as resolved, not the widened list sent to git.
    reply["paths"] = *targets;
    return reply;
}

Result<Json> ProjectGit::restore_paths(const stdfs::path& project, const std::vector<std::string>& paths) const {
    auto root = discover_project_repo(project);
    if (!root) return fail(std::move(root.error()));
    auto targets = targets_or_status_paths(*root, paths);
    if (!targets) return fail(std::move(targets.error()));
    Json reply = base_reply(*root);
    reply["paths"] = *targets;
    // Nothing to do: restored is 0 and no status is read.
    if (targets->empty()) {
        reply["restored"] = 0;
        return reply;
    }

    auto status = load_status(*root);
    if (!status) return fail(std::move(status.error()));
    // staged: index entries reset first; tracked: files git restores from HEAD; fresh: paths
    // deleted here. PathList keeps each list free of repeats.
    PathList staged, fresh, tracked;
    for (const auto& t : *targets) {
        const auto* found = status->find(t);
        // A target with no status entry, or with zero flags, is skipped and not counted.
        if (!found || found->second.flags == 0) continue;
        const auto& [path, entry] = *found;
        if (entry.flags & git::kStagedMask) {
            staged.add(path);
            if (entry.index_rename) staged.add(*entry.index_rename);
        }
        // A new path has nothing in HEAD to restore, so it is deleted instead.
        if (entry.flags & git::kNewMask) {
            fresh.add(path);
        } else {
            tracked.add(path);
        }
        // The new side of a rename is a new file once the rename is undone.
        if (entry.index_rename) fresh.add(*entry.index_rename);
        if (entry.worktree_rename) fresh.add(*entry.worktree_rename);
    }

    // Resetting first puts the index back to HEAD, so paths staged as new are no longer in the
    // index when they are deleted below.
    if (!staged.items.empty()) ZEL_TRY(run_git_pathspec(*root, {"reset", "--quiet", "--"}, staged.items));
    if (!tracked.items.empty())
        ZEL_TRY(run_git_pathspec(*root, {"restore", "--worktree", "--source=HEAD", "--"}, tracked.items));

    // Resolved once; remove_new_path compares each resolved parent with it.
    auto root_real = fs::real_path(*root);
    if (!root_real) return fail(std::move(root_real.error()).context("Failed to inspect " + root->native()));
    // Every tracked path sent to restore counts, plus each fresh path removed or absent, e.g. 2
    // tracked and 3 fresh with one kept gives 4.
    std::uint64_t restored = tracked.items.size();
    for (const auto& p : fresh.items) {
        // Fresh paths include rename sides taken from the status rather than the request, so each
        // is checked before deletion; a failure here comes after the reset and restore above have
        // run.
        ZEL_TRY(validate_targets({p}));
        auto removal = remove_new_path(*root, *root_real, p);
        if (!removal) return fail(std::move(removal.error()));
        if (*removal != Removal::kept) ++restored;
    }
    reply["restored"] = restored;
    return reply;
}

Result<Json> ProjectGit::commit_staged(const stdfs::path& project, std::string_view message) const {
    // A message of white space alone counts as none; git receives the trimmed text.
    const std::string text(text::trim_white_space(message));
    if (text.empty()) return fail("Commit message is required");
    auto root = discover_project_repo(project);
    if (!root) return fail(std::move(root.error()));

    // With --exit-code, exit 0 means nothing staged and 1 means something is; any other code or a
    // signal is an error. run_raw keeps a non-zero exit from becoming a failure.
    auto check = run_raw(*root, {"diff", "--cached", "--quiet", "--exit-code"}, {}, local_limit_, "Local");
    if (!check) return fail(std::move(check.error()));
    const auto& status = *check->status;
    if (status.signal == 0 && status.code == 0) return fail("Nothing is staged");
    if (status.signal != 0 || status.code != 1) return fail("Unable to inspect staged changes");

    auto commit = run_git(*root, {"commit", "-m", text});
    if (!commit) return fail(std::move(commit.error()));
    // HEAD is read in a separate command after the commit finishes.
    auto head = run_git(*root, {"rev-parse", "HEAD"});
    if (!head) return fail(std::move(head.error()));
    const std::string id(text::trim_white_space(head->stdout_text));

    Json reply = base_reply(*root);
    reply["commit"] = id;
    // At most 12 characters; a shorter id is kept whole.
    reply["commit_short"] = id.substr(0, std::min<size_t>(12, id.size()));
    reply["stdout"] = commit->stdout_text;
    reply["stderr"] = commit->stderr_text;
    return reply;
}

Result<Json> ProjectGit::remote_action(const stdfs::path& project, std::string_view action) const {
    const std::string name(text::trim_white_space(action));
    auto remote_args = remote_action_args(name);
    if (!remote_args) return fail("Unsupported remote Git action");
    const std::vector<std::string>& args = *remote_args;
    auto root = discover_project_repo(project);
    if (!root) return fail(std::move(root.error()));
    // Uses the remote limit, and run_raw's time-out message names "Remote".
    auto captured = run_raw(*root, args, {}, remote_limit_, "Remote");
    if (!captured) return fail(std::move(captured.error()));
    auto output = output_to_result(*captured, args);
    if (!output) return fail(std::move(output.error()));
    Json reply = base_reply(*root);
    // Echoes the trimmed name, e.g. " push " is reported as "push".
    reply["action"] = name;
    reply["stdout"] = output->stdout_text;
    reply["stderr"] = output->stderr_text;
    return reply;
}

}  // namespace zel::server::edits
