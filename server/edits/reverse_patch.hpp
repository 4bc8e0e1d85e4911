// Reverting one tracked agent edit in the working tree: the unified diff the
// agent applied to one file is applied backwards to that file, which is then
// replaced atomically. Nothing else is touched (no index, no ledger).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zel::server::edits {

// A hunk whose modified side is not where the diff says it is: the file was
// changed since the edit. Callers answer it apart from other failures.
struct ReversePatchMismatch {
    std::uint64_t modified_start = 0;
    std::string detail;

    // "diff metadata does not match file contents at +{start}: {detail}".
    std::string display() const;
    // The type and both fields, for logs.
    std::string debug() const;
};

// A failed revert: the chain of messages, and the mismatch when one caused it
// (only a strict revert keeps it; the content search's failures do not).
struct ReversePatchError {
    Error error;
    std::optional<ReversePatchMismatch> mismatch;
};

using ReversePatchResult = std::expected<void, ReversePatchError>;

// Applies `diff_text` backwards to one file under `repo_root`: `explicit_target`
// names it, else the diff's single file path does. With `content_fallback` a
// hunk that is not at its recorded line is searched for by content (it must
// occur exactly once). On success the file has been replaced; on any failure
// it is byte for byte what it was.
ReversePatchResult apply_reverse_patch_with_mode(const std::filesystem::path& repo_root,
                                                 const std::optional<std::string>& explicit_target,
                                                 std::string_view diff_text, bool content_fallback);

namespace reverse {

enum class LineKind { context, removed, added };

struct HunkLine {
    LineKind kind;
    std::string text;
};

// A path as a diff or a caller writes it ("src/a.rs", "./x", "file:///r/x",
// "/r/x") turned into a path relative to the repository root; parent
// components, other roots and absolute paths outside the root are refused.
// A leading "a/" or "b/" is a folder here: a diff's own git prefixes are
// dropped where its headers are read.
Result<std::filesystem::path> normalize_rel_path(const std::filesystem::path& repo_root, std::string_view raw);

// One side of a hunk header without its sign ("12,4", "7"): the start and the
// count (1 when missing or not a number); nothing when the start is not an
// unsigned decimal number.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_part(std::string_view text);

// The line's white-space separated words joined by single blanks.
std::string normalize_whitespace(std::string_view line);

// Equal bytes, or equal once white space is normalised.
bool line_matches_whitespace_tolerant(std::string_view a, std::string_view b);

// The lines that replace a matched window: context lines keep the file's
// current text, removed lines come back as the diff has them, added lines go.
std::vector<std::string> original_side_lines_preserving_context(std::span<const HunkLine> lines,
                                                                std::span<const std::string> window);

}  // namespace reverse

}  // namespace zel::server::edits
