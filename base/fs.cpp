/*
 * File helpers over POSIX calls, each failure returned as a Result carrying the errno.
 * write_file_atomic writes a uniquely named temporary sibling, syncs and closes it, then renames
 * it over the target, so readers see the old bytes or the new, never a partial file; afterwards it
 * sweeps temporaries of the same path that killed writers left. create_dirs recurses up to the
 * first existing ancestor and creates folders on the way back down.
 */
#include "base/fs.hpp"

#include "base/fd.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace zel::fs {
namespace {

constexpr std::string_view kTempInfix = ".tmp-";
// A temporary file this old belongs to a replace that never finished (the
// process was killed between write and rename); no write takes that long.
constexpr auto kStaleTempAge = std::chrono::seconds(30);

// Removes the leftovers of replaces of `path` that a killed process began.
void remove_stale_temps(const std::filesystem::path& path) {
    std::error_code ec;
    // For "state.json" the prefix is "state.json.tmp-", so only temporaries of this one path
    // match.
    const std::string prefix = path.filename().native() + std::string(kTempInfix);
    auto dir = path.parent_path();
    // A bare filename has an empty parent, so the current directory is scanned; any listing error
    // ends the sweep quietly, as cleanup is best effort.
    std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(prefix)) continue;
        auto mtime = std::filesystem::last_write_time(it->path(), ec);
        if (ec) {
            ec.clear();
            continue;
        }
        // Younger temporaries may belong to a concurrent write of the same path and are left
        // alone.
        if (now - mtime >= kStaleTempAge) std::filesystem::remove(it->path(), ec), ec.clear();
    }
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return fail_errno(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    std::filesystem::path tmp;
    UniqueFd f;
    // O_EXCL makes a name collision fail with EEXIST, which retries with a fresh random suffix, up
    // to 8 tries; any other error fails at once.
    for (int attempt = 0; attempt < 8 && !f; ++attempt) {
        tmp = path;
        tmp += std::string(kTempInfix) + random_hex(8);
        f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!f && errno != EEXIST) return fail_errno(errno);
    }
    if (!f) return fail_errno(EEXIST);
    // Every failure after the temporary exists unlinks it, so nothing is left behind.
    auto abandon = [&](int err) {
        ::unlink(tmp.c_str());
        return fail_errno(err);
    };
    size_t done = 0;
    // A write may be partial, so it loops until every byte is written, retrying on EINTR.
    while (done < bytes.size()) {
        ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename makes the new name point at it.
    if (::fsync(f.get()) != 0) return abandon(errno);
    // release keeps UniqueFd from closing the descriptor a second time; an error from close still
    // fails the write.
    if (::close(f.release()) != 0) return abandon(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
    remove_stale_temps(path);
    return {};
}

namespace {
Result<> create_dirs_at(const std::filesystem::path& path, unsigned mode, bool is_parent) {
    if (path.empty()) return {};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        // As mkdir reports it: the target itself exists, or a parent is no folder.
        return fail_errno(is_parent ? ENOTDIR : EEXIST);
    }
    auto parent = path.parent_path();
    // The root is its own parent, which ends the recursion.
    if (!parent.empty() && parent != path) {
        if (auto r = create_dirs_at(parent, mode, true); !r) return r;
    }
    // EEXIST is tolerated because another process may create the folder between stat and mkdir;
    // the stat after it checks that a folder is what exists.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail_errno(errno);
    if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
    if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
    return {};
}
}  // namespace

Result<> create_dirs(const std::filesystem::path& path, unsigned mode) { return create_dirs_at(path, mode, false); }

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
    // realpath with a null buffer allocates the result with malloc, so it is freed with std::free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail_errno(errno);
    return std::filesystem::path(resolved.get());
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace zel::fs
