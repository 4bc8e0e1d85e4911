/*
 * Starts libgit2 once per process, finds and opens the repository holding a path, reports its root
 * and reads its status list into a map keyed by old-side path. Each libgit2 failure becomes an
 * error carrying libgit2's last message. Owned wrappers free the buffers, repositories and status
 * lists on every return path.
 */
#include "server/edits/git_repo.hpp"

#include "base/text.hpp"

namespace zel::server::edits::git {
namespace {

// libgit2 keeps a count of its users; one start for the process is enough
// and it is never shut down (other threads may still hold handles).
void start_libgit2() {
    static const int started = git_libgit2_init();
    (void)started;
}

// Gives the new path only for a real rename: both sides named, the new path differing from the old
// one and from the entry's key, and valid UTF-8.
std::optional<std::string> rename_target(const git_diff_delta* d, const std::string& path) {
    if (!d || !d->new_file.path || !d->old_file.path) return std::nullopt;
    std::string to = d->new_file.path;
    if (to == d->old_file.path || to == path || !text::valid_utf8(to)) return std::nullopt;
    return to;
}

// Disposes the discovered path's buffer on every return, failures included.
struct Buf {
    git_buf value = GIT_BUF_INIT;
    ~Buf() { git_buf_dispose(&value); }
};

}  // namespace

Error last_error() {
    const git_error* e = git_error_last();
    return Error(e && e->message ? e->message : "unknown libgit2 error");
}

Result<Repository> discover(const std::filesystem::path& start) {
    start_libgit2();
    Buf found;
    if (git_repository_discover(&found.value, start.c_str(), 1, nullptr) != 0) return fail(last_error());
    git_repository* repo = nullptr;
    // `found` holds the git directory path, which is what open takes.
    if (git_repository_open(&repo, found.value.ptr) != 0) return fail(last_error());
    return Repository(repo);
}

std::filesystem::path root_of(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    // A bare repository has no work directory, so the git directory stands in.
    return std::filesystem::path(workdir ? workdir : git_repository_path(repo));
}

Result<StatusMap> status_map(git_repository* repo) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                    GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repo, &options) != 0) return fail(last_error());
    StatusList list(raw);
    StatusMap out;
    const size_t count = git_status_list_entrycount(list.get());
    for (size_t i = 0; i < count; ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        if (!e) continue;
        // The key path comes from the HEAD-to-index side when present, else from index-to-workdir.
        // Entries with neither side are skipped.
        const git_diff_delta* first = e->head_to_index ? e->head_to_index : e->index_to_workdir;
        if (!first || !first->old_file.path) continue;
        std::string path = first->old_file.path;
        if (!text::valid_utf8(path)) continue;
        StatusEntry entry{static_cast<std::uint32_t>(e->status), {}, {}};
        entry.index_rename = rename_target(e->head_to_index, path);
        entry.worktree_rename = rename_target(e->index_to_workdir, path);
        // A later entry with the same old path replaces the earlier one.
        out.insert_or_assign(std::move(path), std::move(entry));
    }
    return out;
}

}  // namespace zel::server::edits::git
