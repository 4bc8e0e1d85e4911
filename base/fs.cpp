#include "base/fs.hpp"

#include "base/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zel::fs {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail_errno(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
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
    Fd f;
    for (int attempt = 0; attempt < 8 && f.fd < 0; ++attempt) {
        tmp = path;
        tmp += ".tmp-" + random_hex(8);
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (f.fd < 0 && errno != EEXIST) return fail_errno(errno);
    }
    if (f.fd < 0) return fail_errno(EEXIST);
    auto abandon = [&](int err) {
        ::unlink(tmp.c_str());
        return fail_errno(err);
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(f.fd) != 0) return abandon(errno);
    if (::close(f.fd) != 0) {
        f.fd = -1;
        return abandon(errno);
    }
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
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
    if (!parent.empty() && parent != path) {
        if (auto r = create_dirs_at(parent, mode, true); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail_errno(errno);
    if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
    if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
    return {};
}
}  // namespace

Result<> create_dirs(const std::filesystem::path& path, unsigned mode) { return create_dirs_at(path, mode, false); }

}  // namespace zel::fs
