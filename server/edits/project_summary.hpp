// Read-only views of the repository that holds a project, for the project
// panel: the summary (branch, head and one entry per changed file with its
// status, line counts and patch) and the identity (folder name, branch, short
// head). Both read through libgit2 only: no git command runs, nothing changes.
//
// Every call is synchronous: callers run it on the blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zel::server::edits {

// At most this many files are listed; `truncated_files` says some were left out.
inline constexpr std::size_t kSummaryFileLimit = 500;
// The patch size limit when the caller gives none.
inline constexpr std::uint64_t kDefaultMaxDiffBytes = 15360;
// A file larger than this gets no patch at all: making one would read it whole.
inline constexpr std::uint64_t kSummaryPatchFileLimit = 16 * 1024 * 1024;

// The summary of the repository holding `project` as a JSON object (keys
// sorted). A `max_diff_bytes` of 0 counts as 1. Fails with "No git repository
// found from {path}", or with libgit2's error when the status, the diff or a
// patch cannot be made.
Result<nlohmann::json> project_summary(const std::filesystem::path& project, std::optional<std::uint64_t> max_diff_bytes);

// {"cwd", "name", "branch", "head_short"}; what cannot be read is null.
nlohmann::json project_identity(const std::filesystem::path& project);

// Status words for libgit2 status bits: "added, modified", or "clean".
std::string status_summary(std::uint32_t flags);

// Where status words sort: modified first, then renamed, added, deleted,
// type changes, conflicts, unreadable, clean, anything else (0 to 8).
int status_sort_rank(std::string_view status);

// The size of a file (links followed), relative paths taken under `root`.
std::optional<std::uint64_t> file_size(const std::filesystem::path& root, std::string_view path);

}  // namespace zel::server::edits
