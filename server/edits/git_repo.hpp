// What the project git actions and the project summary share of libgit2:
// owned handles, the library started once, repository discovery and the
// status list. Only this folder's sources include it.
#pragma once

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace zel::server::edits::git {

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Repository = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using Reference = std::unique_ptr<git_reference, Freer<git_reference, git_reference_free>>;
using Tree = std::unique_ptr<git_tree, Freer<git_tree, git_tree_free>>;
using Object = std::unique_ptr<git_object, Freer<git_object, git_object_free>>;
using StatusList = std::unique_ptr<git_status_list, Freer<git_status_list, git_status_list_free>>;
using Diff = std::unique_ptr<git_diff, Freer<git_diff, git_diff_free>>;
using Patch = std::unique_ptr<git_patch, Freer<git_patch, git_patch_free>>;

// libgit2's message for the last failure on this thread.
Error last_error();

// The repository holding `start`: the path and then its parents are searched
// (across file systems, without ceiling). The error is libgit2's own.
Result<Repository> discover(const std::filesystem::path& start);

// The work tree directory as libgit2 gives it (ending in "/"), or the git
// directory of a bare repository.
std::filesystem::path root_of(git_repository* repo);

// The libgit2 status bits the actions and the summary look at.
inline constexpr std::uint32_t kIndexNew = GIT_STATUS_INDEX_NEW;
inline constexpr std::uint32_t kWtNew = GIT_STATUS_WT_NEW;
inline constexpr std::uint32_t kStagedMask = 0x801f;    // any index change, or a conflict
inline constexpr std::uint32_t kUnstagedMask = 0x9f80;  // any work tree change, or a conflict
inline constexpr std::uint32_t kNewMask = 0x81;         // new in the index or in the work tree

// One path of the status list: its bits, and the new path of a rename in
// the index (HEAD to index) and of one in the work tree (index to work tree).
struct StatusEntry {
    std::uint32_t flags = 0;
    std::optional<std::string> index_rename;
    std::optional<std::string> worktree_rename;
};
using StatusMap = std::map<std::string, StatusEntry>;

// The status list with untracked files (recursing into untracked folders)
// and renames on both sides, keyed by each entry's old-side path; entries
// whose path is not valid UTF-8 are left out.
Result<StatusMap> status_map(git_repository* repo);

}  // namespace zel::server::edits::git
