/*
 * Serves extension files over HTTP and provides the confined open. extension_asset looks the
 * extension up, splits the requested path with path_components and requires its first component to
 * be "static" or "ui"; then, on the blocking pool, load_asset opens the file through
 * open_confined, reads it with read_all and picks content_type from the last component. Every
 * failure along the way gives the same bare 404.
 */
#include "server/extensions/extension_assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/async.hpp"
#include "base/text.hpp"

namespace zel::server::extension_assets {
namespace {

// content_type points into the literals returned by content_type(), so it stays valid after the
// asset leaves this file.
struct Asset {
    std::string bytes;
    std::string_view content_type;
};

// The extension of a file name as the asset table reads it: the text after
// the last dot, none for a name whose only dot leads it (".hidden").
std::optional<std::string_view> file_extension(std::string_view name) {
    // "app.min.js" gives "js", "README" gives nothing, and "file." gives an empty extension, which
    // content_type maps to octet-stream.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<Asset> load_asset(const std::filesystem::path& directory, const std::vector<std::string>& components) {
    auto fd = open_confined(directory, components);
    if (!fd) return std::nullopt;
    auto bytes = read_all(fd->get());
    if (!bytes) return std::nullopt;
    return Asset{std::move(*bytes), content_type(components.back())};
}

}  // namespace

std::optional<std::vector<std::string>> path_components(std::string_view requested) {
    // "  /static/./a.js " becomes ["static", "a.js"].
    std::string_view rest = text::trim_white_space(requested);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::vector<std::string> out;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Empty parts from "//" or a trailing "/" are skipped, not refused.
        if (part.empty() || part == ".") continue;
        // A ".." component refuses the whole path instead of being resolved against earlier
        // components.
        if (part == "..") return std::nullopt;
        part = text::trim_white_space(part);
        // A part of only white space, such as "/ /", refuses the path.
        if (part.empty() || part.find('\0') != std::string_view::npos) return std::nullopt;
        out.emplace_back(part);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

Result<UniqueFd> open_confined(const std::filesystem::path& directory, const std::vector<std::string>& components) {
    // An empty list is refused as not found rather than opening the directory itself.
    if (components.empty()) return fail_errno(ENOENT);
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail_errno(errno);
    // Every component but the last is opened relative to the previous directory with O_NOFOLLOW
    // and O_DIRECTORY, so a link or a non-directory stops the walk; only the current directory
    // stays open.
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        UniqueFd next(::openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail_errno(errno);
        dir = std::move(next);
    }
    // O_NONBLOCK: a FIFO placed there must not hold the open; it is refused
    // below like every other file that is not regular.
    UniqueFd file(::openat(dir.get(), components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return fail_errno(errno);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return fail_errno(errno);
    // A directory fails with EISDIR, any other non-regular file with EINVAL.
    if (!S_ISREG(st.st_mode)) return fail_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return file;
}

Result<std::string> read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        // Reads in 64 KiB chunks, retrying a read interrupted by a signal.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string_view content_type(std::string_view file_name) {
    auto ext = file_extension(file_name);
    if (!ext) return "application/octet-stream";
    if (*ext == "css") return "text/css; charset=utf-8";
    if (*ext == "html") return "text/html; charset=utf-8";
    if (*ext == "js" || *ext == "mjs") return "text/javascript; charset=utf-8";
    if (*ext == "json") return "application/json; charset=utf-8";
    if (*ext == "svg") return "image/svg+xml";
    if (*ext == "txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

boost::asio::awaitable<net::Response> extension_asset(ExtensionRegistry registry, std::string extension_id,
                                                      std::string asset_path) {
    auto entry = registry.get(extension_id);
    if (!entry) co_return net::Response::empty(404);
    auto components = path_components(asset_path);
    // The first component is compared exactly, so "Static" or "UI" gets a 404.
    if (!components || (components->front() != "static" && components->front() != "ui"))
        co_return net::Response::empty(404);
    // The job owns copies of the directory and components, so it refers to nothing in this
    // coroutine's locals.
    auto load = [directory = entry->directory(), components = std::move(*components)] {
        return load_asset(directory, components);
    };
    auto asset = co_await blocking(std::move(load));
    if (!asset) co_return net::Response::empty(404);
    co_return net::Response::text(200, std::move(asset->bytes), asset->content_type);
}

}  // namespace zel::server::extension_assets
