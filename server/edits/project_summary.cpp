/*
 * Builds the project panel's summary: HEAD's branch and commit, and one entry per changed file
 * with status words, staged, unstaged and untracked flags, line counts, sizes and, within a byte
 * limit, the patch text. project_summary diffs HEAD's tree (an empty tree when there is no HEAD)
 * against the work tree through the index, then adds paths the status lists that the diff did not
 * produce, both passes capped at kSummaryFileLimit entries. The status words from status_summary
 * also decide each file's rank in the final sort. project_identity gives a lighter answer, the
 * folder's name with branch and short commit, and has no failure path.
 */
#include "server/edits/project_summary.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "server/edits/git_repo.hpp"

namespace zel::server::edits {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

namespace {

// One changed file as the summary reports it; each optional field becomes JSON null when empty.
struct FileSummary {
    std::string path;
    // Set only when the old side's name differs from path, as in a rename.
    std::optional<std::string> old_path;
    // Words from status_summary, or a libgit2 delta name when the status has no entry for the
    // path.
    std::string status;
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
    // Size on disk from stat; empty when the file is gone.
    std::optional<std::uint64_t> bytes;
    // Size of the whole patch text, set even when the text itself is left out.
    std::optional<std::uint64_t> diff_bytes;
    // Set when the text is left out: patch over the byte limit, or a side larger than
    // kSummaryPatchFileLimit.
    bool diff_truncated = false;
    std::optional<std::string> diff_text;
};

template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json to_json(const FileSummary& f) {
    return Json{{"path", f.path},
                {"old_path", or_null(f.old_path)},
                {"status", f.status},
                {"staged", f.staged},
                {"unstaged", f.unstaged},
                {"untracked", f.untracked},
                {"additions", f.additions},
                {"deletions", f.deletions},
                {"bytes", or_null(f.bytes)},
                {"diff_bytes", or_null(f.diff_bytes)},
                {"diff_truncated", f.diff_truncated},
                {"diff_text", or_null(f.diff_text)}};
}

void apply_flags(FileSummary& f, std::uint32_t flags) {
    f.status = status_summary(flags);
    f.staged = (flags & git::kStagedMask) != 0;
    f.unstaged = (flags & git::kUnstagedMask) != 0;
    // Untracked means new in the work tree but not staged as new: a file added to the index has
    // INDEX_NEW and is not untracked.
    f.untracked = (flags & git::kWtNew) != 0 && (flags & git::kIndexNew) == 0;
}

std::string delta_status_name(git_delta_t status) {
    // Indexed by the git_delta_t value, which libgit2 numbers from 0 in this order; a value past
    // the table reads as "unmodified".
    static constexpr std::array<const char*, 11> names{"unmodified", "added",   "deleted",    "modified",
                                                       "renamed",    "copied",  "ignored",    "untracked",
                                                       "typechange", "unreadable", "conflicted"};
    const auto i = static_cast<size_t>(status);
    return i < names.size() ? names[i] : "unmodified";
}

// The larger of the file's two sides, read without loading either: the work
// tree file's size on disk and the old blob's size from the object header.
std::uint64_t larger_side(git_repository* repo, const stdfs::path& root, const git_diff_delta* d) {
    // Starts from the sizes the delta records for both sides.
    std::uint64_t size = std::max<std::uint64_t>(d->new_file.size, d->old_file.size);
    if (d->new_file.path) size = std::max(size, file_size(root, d->new_file.path).value_or(0));
    // A zero id means no old blob, as for a new file, so there is no header to read.
    if (!git_oid_is_zero(&d->old_file.id)) {
        git_odb* odb = nullptr;
        // Failing to open the object store or read the header leaves the size found so far.
        if (git_repository_odb(&odb, repo) == 0) {
            size_t len = 0;
            git_object_t type{};
            if (git_odb_read_header(&len, &type, odb, &d->old_file.id) == 0) size = std::max<std::uint64_t>(size, len);
            git_odb_free(odb);
        }
    }
    return size;
}

// Fills the patch fields of one delta; a failure of libgit2 is the summary's.
Result<> patch_fields(git_diff* diff, size_t index, std::uint64_t max_diff_bytes, FileSummary& f) {
    git_patch* raw = nullptr;
    // A null patch from a successful call covers binary or unchanged entries; only a non-zero
    // return fails.
    if (git_patch_from_diff(&raw, diff, index) != 0) return fail(git::last_error());
    git::Patch patch(raw);
    if (!patch) return {};  // binary or unchanged: no text to show
    size_t context = 0, additions = 0, deletions = 0;
    if (git_patch_line_stats(&context, &additions, &deletions, patch.get()) != 0) return fail(git::last_error());
    f.additions = additions;
    f.deletions = deletions;
    git_buf buf = GIT_BUF_INIT;
    if (git_patch_to_buf(&buf, patch.get()) != 0) return fail(git::last_error());
    const std::string_view text(buf.ptr ? buf.ptr : "", buf.size);
    f.diff_bytes = text.size();
    // e.g. a 5000-byte patch with a limit of 4096 keeps diff_bytes 5000 and diff_truncated true,
    // with no diff_text.
    if (text.size() <= max_diff_bytes) {
        f.diff_text = text::lossy_utf8(text);
    } else {
        f.diff_truncated = true;
    }
    git_buf_dispose(&buf);
    return {};
}

// The last component of a path as its name: "/a/b/" names "b", "/" and ".."
// name nothing.
std::optional<std::string> last_component(const stdfs::path& p) {
    std::optional<std::string> last;
    for (const auto& part : p) {
        const std::string& s = part.native();
        if (s.empty() || s == "." || s == "/") continue;
        last = s;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

}  // namespace

std::string status_summary(std::uint32_t flags) {
    struct Word {
        std::uint32_t mask;
        const char* word;
    };
    // Each word covers both its index and work tree bits, and words join in table order: INDEX_NEW
    // with WT_MODIFIED gives "added, modified".
    static constexpr Word words[] = {
        {GIT_STATUS_CONFLICTED, "conflicted"},
        {GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW, "added"},
        {GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_WT_MODIFIED, "modified"},
        {GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED, "deleted"},
        {GIT_STATUS_INDEX_RENAMED | GIT_STATUS_WT_RENAMED, "renamed"},
        {GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_TYPECHANGE, "typechange"},
        {GIT_STATUS_WT_UNREADABLE, "unreadable"},
    };
    std::string out;
    for (const auto& w : words) {
        if ((flags & w.mask) == 0) continue;
        if (!out.empty()) out += ", ";
        out += w.word;
    }
    // No matching bit gives "clean", e.g. flags 0 or only bits outside the table such as ignored.
    return out.empty() ? "clean" : out;
}

// Any "modified" word ranks first (0); otherwise the first table word present decides, so
// "conflicted, added" ranks 2; only unknown words give 8.
int status_sort_rank(std::string_view status) {
    static constexpr std::pair<std::string_view, int> ranks[] = {
        {"renamed", 1},    {"added", 2},      {"deleted", 3}, {"typechange", 4},
        {"conflicted", 5}, {"unreadable", 6}, {"clean", 7},
    };
    std::vector<std::string_view> words;
    size_t pos = 0;
    for (;;) {
        const size_t comma = status.find(',', pos);
        // Each piece is trimmed, so "added, deleted" splits into "added" and "deleted"; the last
        // piece runs to the end.
        words.push_back(text::trim_white_space(status.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    if (std::find(words.begin(), words.end(), "modified") != words.end()) return 0;
    for (const auto& [word, rank] : ranks)
        if (std::find(words.begin(), words.end(), word) != words.end()) return rank;
    return 8;
}

// Absolute paths are used as given, others joined to root; stat follows links, so a link reports
// its target's size and a dangling link gives nothing.
std::optional<std::uint64_t> file_size(const stdfs::path& root, std::string_view path) {
    const stdfs::path p{std::string(path)};
    const stdfs::path full = p.is_absolute() ? p : root / p;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Result<Json> project_summary(const stdfs::path& project, std::optional<std::uint64_t> max_diff_bytes) {
    auto repo = git::discover(project);
    if (!repo) return fail(std::move(repo.error()).context("No git repository found from " + project.native()));
    const stdfs::path root = git::root_of(repo->get());
    // No request means kDefaultMaxDiffBytes; a request of 0 is raised to 1.
    const std::uint64_t limit = !max_diff_bytes ? kDefaultMaxDiffBytes : std::max<std::uint64_t>(*max_diff_bytes, 1);

    // HEAD: an unborn branch leaves all three null and the diff starts from
    // an empty tree.
    Json branch = nullptr, head = nullptr, head_short = nullptr;
    git::Tree base;
    git_reference* head_raw = nullptr;
    // If HEAD cannot be read, base stays empty, and libgit2 treats a null tree in the diff as an
    // empty one.
    if (git_repository_head(&head_raw, repo->get()) == 0) {
        git::Reference ref(head_raw);
        // branch stays null when the shorthand is not valid UTF-8.
        if (const char* shorthand = git_reference_shorthand(ref.get()); shorthand && text::valid_utf8(shorthand))
            branch = shorthand;
        if (const git_oid* id = git_reference_target(ref.get())) {
            const std::string hex = git_oid_tostr_s(id);
            head = hex;
            head_short = hex.substr(0, 12);
        }
        git_object* tree = nullptr;
        if (git_reference_peel(&tree, ref.get(), GIT_OBJECT_TREE) == 0) base.reset(reinterpret_cast<git_tree*>(tree));
    }

    auto statuses = git::status_map(repo->get());
    if (!statuses) return fail(std::move(statuses.error()));

    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    // Untracked files are listed one by one, inside untracked folders too, with their content
    // diffed as added lines.
    options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_INCLUDE_TYPECHANGE |
                    GIT_DIFF_SHOW_UNTRACKED_CONTENT;
    git_diff* diff_raw = nullptr;
    // Diffing HEAD's tree against the work tree through the index gives one delta per file
    // covering staged and unstaged changes together.
    if (git_diff_tree_to_workdir_with_index(&diff_raw, repo->get(), base.get(), &options) != 0) return fail(git::last_error());
    git::Diff diff(diff_raw);

    std::vector<FileSummary> files;
    std::set<std::string> listed;
    bool truncated = false;
    std::uint64_t additions = 0, deletions = 0;
    const size_t deltas = git_diff_num_deltas(diff.get());
    for (size_t i = 0; i < deltas; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        const char* new_path = d ? d->new_file.path : nullptr;
        const char* old_path = d ? d->old_file.path : nullptr;
        if (!new_path && !old_path) continue;
        // Checked before adding, so at most kSummaryFileLimit files are listed and truncated marks
        // that more existed.
        if (files.size() == kSummaryFileLimit) {
            truncated = true;
            break;
        }
        FileSummary f;
        f.path = text::lossy_utf8(new_path ? new_path : old_path);
        if (old_path) {
            std::string old = text::lossy_utf8(old_path);
            if (old != f.path) f.old_path = std::move(old);
        }
        // A side larger than kSummaryPatchFileLimit gets no patch and no line counts, only
        // diff_truncated.
        if (larger_side(repo->get(), root, d) > kSummaryPatchFileLimit) {
            f.diff_truncated = true;
        } else {
            ZEL_TRY(patch_fields(diff.get(), i, limit, f));
        }
        f.bytes = file_size(root, f.path);
        // The status entry's flags take precedence over the delta's own status; an untracked file
        // keeps its line counts and diff_bytes but loses its text.
        if (auto it = statuses->find(f.path); it != statuses->end()) {
            apply_flags(f, it->second.flags);
            if (f.untracked) f.diff_text.reset();
        } else {
            f.status = delta_status_name(d->status);
        }
        additions += f.additions;
        deletions += f.deletions;
        listed.insert(f.path);
        files.push_back(std::move(f));
    }

    // Paths the status knows but the diff did not produce (a rename seen
    // from its old side, for one).
    for (const auto& [path, entry] : *statuses) {
        // Once the diff pass has truncated, no status-only path is added.
        if (truncated) break;
        if (listed.contains(path)) continue;
        if (files.size() == kSummaryFileLimit) {
            truncated = true;
            break;
        }
        FileSummary f;
        f.path = path;
        // Status-only entries carry no line counts or patch, only flags and size.
        apply_flags(f, entry.flags);
        f.bytes = file_size(root, path);
        files.push_back(std::move(f));
    }

    // Stable sort by rank, then path by bytes, then status words, so "modified" files come before
    // "added" ones.
    std::stable_sort(files.begin(), files.end(), [](const FileSummary& a, const FileSummary& b) {
        const int ra = status_sort_rank(a.status), rb = status_sort_rank(b.status);
        if (ra != rb) return ra < rb;
        if (a.path != b.path) return a.path < b.path;
        return a.status < b.status;
    });

    Json list = Json::array();
    std::uint64_t staged = 0, unstaged = 0, untracked = 0;
    for (const auto& f : files) {
        // Each bool adds 0 or 1 to its count.
        staged += f.staged;
        unstaged += f.unstaged;
        untracked += f.untracked;
        list.push_back(to_json(f));
    }
    // dirty and changed_files reflect the listed files only, so a truncated list reports the
    // capped count.
    return Json{{"ok", true},
                {"root", fs::path_text(root)},
                {"branch", branch},
                {"head", head},
                {"head_short", head_short},
                {"dirty", !files.empty()},
                {"changed_files", files.size()},
                {"staged_files", staged},
                {"unstaged_files", unstaged},
                {"untracked_files", untracked},
                {"additions", additions},
                {"deletions", deletions},
                {"max_diff_bytes", limit},
                {"files", std::move(list)},
                {"truncated_files", truncated}};
}

// Never fails: with no repository or no HEAD, branch and head_short stay null, and name depends on
// the path alone.
Json project_identity(const stdfs::path& project) {
    Json branch = nullptr, head_short = nullptr;
    if (auto repo = git::discover(project)) {
        git_reference* raw = nullptr;
        if (git_repository_head(&raw, repo->get()) == 0) {
            git::Reference ref(raw);
            // A detached HEAD gives no branch, yet head_short is still set, here cut to 8
            // characters.
            if (git_reference_is_branch(ref.get())) {
                if (const char* name = git_reference_shorthand(ref.get())) branch = text::lossy_utf8(name);
            }
            if (const git_oid* id = git_reference_target(ref.get())) head_short = std::string(git_oid_tostr_s(id)).substr(0, 8);
        }
    }
    const auto name = last_component(project);
    return Json{{"cwd", fs::path_text(project)},
                {"name", name ? Json(text::lossy_utf8(*name)) : Json(nullptr)},
                {"branch", branch},
                {"head_short", head_short}};
}

}  // namespace zel::server::edits
