/*
 * Serves the files below a root directory as an HTTP handler. The handler from static_dir strips
 * the prefix and decodes the path, then runs lookup on the blocking pool. lookup walks the path's
 * components, refuses "..", resolves links with realpath, checks that the result stays under the
 * root, then opens and fstats it. A regular file of up to 64 KiB is read whole in that same job; a
 * bigger one is sent through a FileStream, which reads one piece per blocking job.
 * If-Modified-Since can answer 304, and parse_range turns a single byte range into a 206 answer.
 */
#include "net/static_dir.hpp"

#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/async.hpp"

namespace zel::net {
namespace {

// Both the size of each FileStream piece and the largest file that lookup reads whole.
constexpr size_t kChunk = 65536;

// Reads [offset, offset + length) of an open file, 64 KiB at a time, each read
// on the blocking pool.
class FileStream final : public BodyStream {
public:
    // size_ keeps the full length so size() does not change while left_ runs down; the shared fd
    // keeps the file open after the Lookup is gone.
    FileStream(std::shared_ptr<UniqueFd> fd, uint64_t offset, uint64_t length)
        : fd_(std::move(fd)), offset_(offset), left_(length), size_(length) {}

    std::optional<uint64_t> size() const override { return size_; }

    asio::awaitable<Result<std::string>> next() override {
        // Once the range is used up, an empty piece is returned.
        if (left_ == 0) co_return std::string();
        // For example, left_ = 150000 gives pieces of 65536, 65536 and then 18928.
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kChunk));
        // A named job: g++ 12 destroys aggregate temporaries (lambdas
        // included) twice when they are written inside a co_await expression.
        auto read_piece = [fd = fd_, at = offset_, want]() -> Result<std::string> {
            std::string buf(want, '\0');
            size_t got = 0;
            while (got < want) {
                // pread reads at an absolute offset and leaves the file position alone, so the fd
                // can be shared.
                ssize_t n = ::pread(fd->get(), buf.data() + got, want - got, static_cast<off_t>(at + got));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail_errno(errno);
                }
                // Reaching end of file before `want` bytes means the file was cut short after
                // fstat; an error is returned rather than a body shorter than the declared size.
                if (n == 0) return fail("file shrank while being sent");
                got += static_cast<size_t>(n);
            }
            return buf;
        };
        auto piece = co_await blocking(std::move(read_piece));
        // Position and remaining count advance only on success; after an error they stay as they
        // were.
        if (piece) {
            offset_ += piece->size();
            left_ -= piece->size();
        }
        co_return piece;
    }

private:
    std::shared_ptr<UniqueFd> fd_;
    uint64_t offset_;
    uint64_t left_;
    uint64_t size_;
};

struct Opened {
    std::shared_ptr<UniqueFd> fd;
    // Filled by fstat in lookup; its st_size and st_mtim drive the response headers.
    struct stat st{};
    bool is_dir = false;
};

// What a request resolves to on disk.
enum class Found { file, dir, missing };

// found stays `missing` on every early return from lookup, which the handler answers with 404.
struct Lookup {
    Found found = Found::missing;
    std::string file_name;  // last component, for the content type
    Opened opened;
    // A file of one piece or less, read in the lookup's own job: a small file
    // then costs one trip to the blocking pool instead of two.
    std::optional<std::string> content;
};

// Reads the whole of a small open file; nothing when it cannot, or when it
// is not as large as its fstat said (it is then streamed, which reports it).
std::optional<std::string> read_small(int fd, uint64_t size) {
    // A size of 0 skips the loop and yields an empty string.
    std::string buf(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // End of file before the expected size, or an error other than EINTR, gives nullopt, and
        // the caller falls back to streaming.
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return buf;
}

// Resolves `rel` (decoded, '/'-separated, no leading '/') below `root`,
// refusing anything that would leave it.
Lookup lookup(const std::filesystem::path& root, std::string_view rel, bool want_index) {
    Lookup out;
    std::filesystem::path target = root;
    std::string last;
    size_t pos = 0;
    // `<=` lets the text after the last slash count as a component; setting pos to size + 1 ends
    // the loop. For example, "a//b/" gives "a", "", "b", "", and the empty ones are skipped.
    while (pos <= rel.size()) {
        size_t slash = rel.find('/', pos);
        std::string_view comp = rel.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        pos = slash == std::string_view::npos ? rel.size() + 1 : slash + 1;
        if (comp.empty() || comp == ".") continue;
        // ".." is refused outright rather than folded away, and a NUL would cut the C path short.
        if (comp == ".." || comp.find('\0') != std::string_view::npos) return out;
        target /= std::string(comp);
        last = std::string(comp);
    }
    // A trailing slash asks for the folder's index. When index.html is absent, realpath fails and
    // the result is missing, so no listing is produced.
    if (want_index) {
        target /= "index.html";
        last = "index.html";
    }
    // Links inside the folder are fine as long as they stay inside it.
    char* root_real = ::realpath(root.c_str(), nullptr);
    if (!root_real) return out;
    std::string root_str(root_real);
    std::free(root_real);
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) return out;
    std::string real_str(real);
    std::free(real);
    // Comparing against root + "/" keeps root /srv/www from accepting /srv/wwwx; a root of "/"
    // already ends in a slash.
    if (real_str != root_str && !real_str.starts_with(root_str == "/" ? root_str : root_str + "/")) return out;

    // The resolved path is opened, the same one that passed the check.
    int fd = ::open(real_str.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    out.opened.fd = std::make_shared<UniqueFd>(fd);
    // If fstat fails, found stays missing.
    if (::fstat(fd, &out.opened.st) != 0) return out;
    // Anything that is neither a folder nor a regular file stays missing.
    if (S_ISDIR(out.opened.st.st_mode)) {
        out.found = Found::dir;
    } else if (S_ISREG(out.opened.st.st_mode)) {
        out.found = Found::file;
        out.file_name = last;
        const auto size = static_cast<uint64_t>(out.opened.st.st_size);
        // If read_small gives nothing, content stays empty and the file is streamed instead.
        if (size <= kChunk) out.content = read_small(fd, size);
    }
    return out;
}

struct ByteRange {
    uint64_t first;
    uint64_t last;  // inclusive
};

// Parses a Range header against a file size. nullopt: ignore the header (not
// a bytes range). An empty vector: unsatisfiable.
std::optional<std::vector<ByteRange>> parse_range(std::string_view header, uint64_t size) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        return s;
    };
    header = trim(header);
    if (!header.starts_with("bytes=")) return std::nullopt;
    header.remove_prefix(6);
    std::vector<ByteRange> out;
    auto number = [](std::string_view s, uint64_t& v) {
        // At most 19 digits, so the value fits in uint64_t without overflow.
        if (s.empty() || s.size() > 19) return false;
        v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        return true;
    };
    // An unsatisfiable spec is skipped. The answer is empty, and so 416, only when no spec was
    // usable.
    bool any_bad = false;
    while (!header.empty()) {
        size_t comma = header.find(',');
        std::string_view spec = trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        size_t dash = spec.find('-');
        // A spec without a dash makes the whole header ignored.
        if (dash == std::string_view::npos) return std::nullopt;
        std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
        uint64_t first = 0, last = 0;
        if (a.empty()) {
            uint64_t suffix;
            if (!number(b, suffix)) return std::nullopt;
            if (suffix == 0 || size == 0) {
                any_bad = true;
                continue;
            }
            // A suffix range counts back from the end: with size 1000, "-200" gives 800-999 and
            // "-5000" gives 0-999.
            first = suffix >= size ? 0 : size - suffix;
            last = size - 1;
        } else {
            if (!number(a, first)) return std::nullopt;
            // An open end runs to the last byte: with size 1000, "500-" gives 500-999.
            if (b.empty()) last = size ? size - 1 : 0;
            else if (!number(b, last)) return std::nullopt;
            // A reversed range such as "9-3" makes the whole header ignored, not just this spec.
            if (!b.empty() && last < first) return std::nullopt;
            if (first >= size) {
                any_bad = true;
                continue;
            }
            // The end is clamped to the file: with size 1000, "900-2000" gives 900-999.
            last = std::min(last, size - 1);
        }
        out.push_back({first, last});
    }
    if (any_bad && out.empty()) return std::vector<ByteRange>{};
    return out;
}

}  // namespace

// Uses the text after the last dot, lowercased, searched linearly: "A.PNG" gives image/png. A name
// with no dot, or an unknown extension, gets application/octet-stream.
std::string_view guess_content_type(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> types{{
        {"html", "text/html"},         {"htm", "text/html"},
        {"css", "text/css"},           {"js", "text/javascript"},
        {"mjs", "text/javascript"},    {"json", "application/json"},
        {"map", "application/json"},   {"webmanifest", "application/manifest+json"},
        {"txt", "text/plain"},         {"md", "text/markdown"},
        {"xml", "text/xml"},           {"svg", "image/svg+xml"},
        {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
        {"webp", "image/webp"},        {"avif", "image/avif"},
        {"ico", "image/x-icon"},       {"woff", "font/woff"},
        {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
        {"otf", "font/otf"},           {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},    {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},          {"webm", "video/webm"},
        {"wav", "audio/wav"},          {"zip", "application/zip"},
    }};
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, t] : types)
        if (e == ext) return t;
    return "application/octet-stream";
}

Handler static_dir(std::filesystem::path root, std::string prefix) {
    return [root = std::move(root), prefix = std::move(prefix)](Request& req) -> asio::awaitable<Response> {
        if (req.method != "GET" && req.method != "HEAD") {
            Response res = Response::empty(405);
            res.headers.set("allow", "GET,HEAD");
            co_return res;
        }
        std::string_view path = req.path();
        // An empty rest means the path ends where the prefix ends. It is redirected to the slashed
        // form, with the query kept, so relative links resolve inside the folder.
        std::string_view rest = path.substr(std::min(prefix.size(), path.size()));
        if (rest.empty()) {
            std::string location = std::string(path) + "/";
            if (!req.query().empty()) location += "?" + std::string(req.query());
            co_return Response::redirect(307, std::move(location));
        }
        // The first character of rest, the slash after the prefix, is dropped before
        // percent-decoding.
        std::string rel = percent_decode(rest.substr(1));
        if (!valid_utf8(rel)) co_return Response::empty(404);
        bool trailing_slash = rest.ends_with('/');

        auto find = [&root, &rel, trailing_slash] { return lookup(root, rel, trailing_slash); };
        // Path checks, open, fstat and the small-file read all happen in this one blocking job.
        Lookup found = co_await blocking(std::move(find));
        if (found.found == Found::dir) {
            // "dir" -> "dir/"; the index is served from the slashed path.
            std::string location = std::string(path) + "/";
            if (!req.query().empty()) location += "?" + std::string(req.query());
            co_return Response::redirect(307, std::move(location));
        }
        if (found.found != Found::file) co_return Response::empty(404);

        const struct stat& st = found.opened.st;
        uint64_t size = static_cast<uint64_t>(st.st_size);
        // Only whole seconds are kept, matching the precision of HTTP dates, so that the
        // If-Modified-Since comparison works.
        auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        Response res;
        res.headers.set("content-type", std::string(guess_content_type(found.file_name)));
        res.headers.set("accept-ranges", "bytes");
        res.headers.set("last-modified", http_date(mtime));

        if (auto ims = req.headers.get("if-modified-since")) {
            // A date that does not parse is ignored and the full response follows.
            if (auto since = parse_http_date(*ims); since && mtime <= *since) {
                Response not_modified = Response::empty(304);
                not_modified.headers.set("last-modified", http_date(mtime));
                co_return not_modified;
            }
        }

        uint64_t offset = 0, length = size;
        // The Range check comes after the 304 check. A header that parse_range ignores leaves a
        // plain 200 with the whole file.
        if (auto range = req.headers.get("range")) {
            if (auto ranges = parse_range(*range, size)) {
                // An empty vector (unsatisfiable) and two or more ranges are both answered this
                // way.
                if (ranges->size() != 1) {
                    // Unsatisfiable, or several ranges (multipart answers are not served).
                    Response bad = Response::empty(416);
                    bad.headers.set("content-range", "bytes */" + std::to_string(size));
                    co_return bad;
                }
                const ByteRange& r = ranges->front();
                offset = r.first;
                // last is inclusive: 800-999 gives a length of 200 and "bytes 800-999/1000".
                length = r.last - r.first + 1;
                res.status = 206;
                res.headers.set("content-range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                                                     "/" + std::to_string(size));
            }
        }
        // A small file is sliced from the bytes already read; otherwise a stream reads just the
        // selected range.
        if (found.content) {
            res.body = found.content->substr(static_cast<size_t>(offset), static_cast<size_t>(length));
        } else {
            res.stream = std::make_shared<FileStream>(found.opened.fd, offset, length);
        }
        co_return res;
    };
}

}  // namespace zel::net
