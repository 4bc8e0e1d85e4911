#include "server/edits/reverse_patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "server/edits/agent_edit_ledger.hpp"

namespace zel::server::edits {

namespace stdfs = std::filesystem;

namespace {

const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }
std::string num(std::uint64_t n) { return std::to_string(n); }

// Unicode white-space separated words; bytes that are not UTF-8 are text.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        char32_t cp = 0;
        size_t len = text::decode_utf8(s, i, cp);
        const bool space = len > 0 && text::is_white_space(cp);
        if (len == 0) len = 1;
        if (space) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

// A path's components as Rust-like tooling sees them: empty pieces (repeated
// or trailing separators) and inner "." pieces do not count.
std::vector<std::string> components(const stdfs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
        const std::string& s = part.native();
        if (s.empty() || (s == "." && !first)) {
            first = false;
            continue;
        }
        first = false;
        out.push_back(s);
    }
    return out;
}

// Text in the quoted, escaped form the mismatch details use.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const size_t len = text::decode_utf8(s, i, cp);
        if (len == 0) {
            out += "\\u{fffd}";
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default: {
                const bool unprintable = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad ||
                                         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
                                         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
                if (unprintable) {
                    char hex[8];
                    auto end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16).ptr;
                    out += "\\u{" + std::string(hex, end) + "}";
                } else {
                    out.append(s.substr(i, len));
                }
            }
        }
        i += len;
    }
    out += '"';
    return out;
}

struct Hunk {
    std::uint64_t modified_start = 0;
    // The modified range's count: a count of 0 names the line before an empty
    // range, so the hunk goes back in after that line.
    std::uint64_t modified_count = 1;
    std::vector<reverse::HunkLine> lines;

    std::vector<std::string_view> modified_side() const {
        std::vector<std::string_view> out;
        for (const auto& l : lines)
            if (l.kind != reverse::LineKind::removed) out.push_back(l.text);
        return out;
    }
};

// How a file patch's path is written. git's form puts "a/" before the old
// side and "b/" before the new one; a diff made without prefixes, or of a
// tree whose top-level folders are called "a" and "b", has none to drop.
enum class PathForm {
    git_prefixed,
    plain,
    // Only a "+++ b/..." line: it may be git's prefix or a folder.
    unknown,
};

struct FilePatch {
    std::optional<std::string> path;
    PathForm form = PathForm::plain;
    std::vector<Hunk> hunks;
    // The prefixes of a header whose two sides name one path behind
    // prefixes other than git's "a/" and "b/" in that order (a diff made
    // with other prefixes, "i/" and "w/" say): kept to say why the patch
    // names no file of the tree.
    std::optional<std::pair<std::string, std::string>> other_prefixes;

    // The relative paths this patch may name, the likelier first.
    std::vector<std::string_view> spellings() const {
        if (!path) return {};
        const std::string_view p = *path;
        switch (form) {
            case PathForm::git_prefixed: return {p.substr(2)};
            case PathForm::plain: return {p};
            case PathForm::unknown: return {p.substr(2), p};
        }
        return {p};
    }
};

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// A header's path as written, or nothing when it names no file.
std::optional<std::string_view> header_path(std::string_view raw) {
    std::string_view p = text::trim_white_space(raw);
    if (p.empty() || p == "/dev/null") return std::nullopt;
    return p;
}

// One side of a header carries git's prefix: `prefix` and a path after it.
bool has_git_prefix(std::string_view side, std::string_view prefix) {
    return side.size() > prefix.size() && side.starts_with(prefix);
}

// The form of a "---"/"+++" pair; `old_side` is the "---" line's path, when
// one came before. A missing old side counts as prefixed (a new file).
// The first folder of each side, with its slash, when the two sides name one
// path behind two different first folders that are not git's "a/" then "b/".
std::optional<std::pair<std::string, std::string>> other_prefixes(std::optional<std::string_view> old_side,
                                                                  std::string_view new_side) {
    if (!old_side) return std::nullopt;
    const size_t o = old_side->find('/'), n = new_side.find('/');
    if (o == std::string_view::npos || n == std::string_view::npos) return std::nullopt;
    const std::string_view old_prefix = old_side->substr(0, o + 1), new_prefix = new_side.substr(0, n + 1);
    if (old_prefix == new_prefix || (old_prefix == "a/" && new_prefix == "b/")) return std::nullopt;
    const std::string_view rest = new_side.substr(n + 1);
    if (rest.empty() || rest != old_side->substr(o + 1)) return std::nullopt;
    return std::pair{std::string(old_prefix), std::string(new_prefix)};
}

PathForm header_form(std::optional<std::string_view> old_side, bool old_side_seen, std::string_view new_side) {
    if (!has_git_prefix(new_side, "b/")) return PathForm::plain;
    if (!old_side_seen) return PathForm::unknown;
    return !old_side || has_git_prefix(*old_side, "a/") ? PathForm::git_prefixed : PathForm::plain;
}

Result<std::vector<FilePatch>> parse_diff(std::string_view diff_text) {
    std::vector<FilePatch> done;
    FilePatch current;
    std::optional<Hunk> open;
    auto close_hunk = [&] {
        if (open) current.hunks.push_back(std::move(*open));
        open.reset();
    };
    auto finish_file = [&] {
        close_hunk();
        if (current.path || !current.hunks.empty()) done.push_back(std::move(current));
        current = FilePatch{};
    };
    // The "---" line before the next "+++" line, outside hunks: it tells
    // whether the pair's paths carry git's prefixes.
    std::optional<std::string_view> old_side;
    bool old_side_seen = false;
    for (std::string_view line : diff_lines(diff_text)) {
        if (line.starts_with("diff --git ")) {
            auto words = split_words(line.substr(11));
            if (words.size() >= 2) {
                if (auto path = header_path(words[1])) {
                    finish_file();
                    current.path = std::string(*path);
                    current.form = has_git_prefix(words[0], "a/") && has_git_prefix(*path, "b/") ? PathForm::git_prefixed
                                                                                                   : PathForm::plain;
                    current.other_prefixes = other_prefixes(header_path(words[0]), *path);
                    old_side.reset();
                    old_side_seen = false;
                    continue;
                }
            }
        }
        if (line.starts_with("+++ ")) {
            if (auto path = header_path(line.substr(4))) {
                current.path = std::string(*path);
                current.form = header_form(old_side, old_side_seen, *path);
                if (old_side_seen) current.other_prefixes = other_prefixes(old_side, *path);
                old_side.reset();
                old_side_seen = false;
                continue;
            }
        }
        if (!open && line.starts_with("--- ")) {
            old_side = header_path(line.substr(4));
            old_side_seen = true;
            continue;
        }
        if (line.starts_with("@@")) {
            close_hunk();
            std::optional<std::optional<std::pair<std::uint64_t, std::uint64_t>>> original, modified;
            for (auto word : split_words(line)) {
                if (word.starts_with('-')) original = reverse::parse_range_part(word.substr(1));
                else if (word.starts_with('+')) modified = reverse::parse_range_part(word.substr(1));
                if (original && *original && modified && *modified) break;
            }
            if (!(original && *original && modified && *modified))
                return fail("invalid hunk header: " + std::string(line));
            open.emplace();
            open->modified_start = (*modified)->first;
            open->modified_count = (*modified)->second;
            continue;
        }
        if (!open) continue;
        if (line == "\\ No newline at end of file") continue;
        if (line.starts_with(' ')) {
            open->lines.push_back({reverse::LineKind::context, std::string(line.substr(1))});
        } else if (line.starts_with('-')) {
            open->lines.push_back({reverse::LineKind::removed, std::string(line.substr(1))});
        } else if (line.starts_with('+')) {
            open->lines.push_back({reverse::LineKind::added, std::string(line.substr(1))});
        } else {
            return fail("unsupported diff line inside hunk: " + std::string(line));
        }
    }
    finish_file();
    return done;
}

// The working file as lines, with what writing it back needs to know.
struct FileText {
    std::vector<std::string> lines;
    bool crlf = false;
    bool final_newline = false;
};

FileText split_file(std::string_view text) {
    FileText f;
    f.crlf = text.find("\r\n") != std::string_view::npos;
    f.final_newline = !text.empty() && text.back() == '\n';
    size_t pos = 0;
    for (;;) {
        size_t nl = text.find('\n', pos);
        auto piece = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl == std::string_view::npos) {
            // The piece after a final feed is no line; an empty file is one.
            if (!piece.empty() || !f.final_newline) {
                if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
                f.lines.emplace_back(piece);
            }
            break;
        }
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        f.lines.emplace_back(piece);
        pos = nl + 1;
    }
    return f;
}

std::string join_file(const FileText& f) {
    // A file left with no line at all is empty: no line ending to keep.
    if (f.lines.empty()) return {};
    const std::string_view eol = f.crlf ? "\r\n" : "\n";
    std::string out;
    for (size_t i = 0; i < f.lines.size(); ++i) {
        if (i) out += eol;
        out += f.lines[i];
    }
    if (f.final_newline) out += eol;
    return out;
}

bool window_matches(const std::vector<std::string>& file, size_t at, const std::vector<std::string_view>& side) {
    for (size_t i = 0; i < side.size(); ++i)
        if (!reverse::line_matches_whitespace_tolerant(file[at + i], side[i])) return false;
    return true;
}

void replace_window(std::vector<std::string>& file, size_t at, size_t len, const Hunk& hunk) {
    std::span<const std::string> window(file.data() + at, len);
    auto original = reverse::original_side_lines_preserving_context(hunk.lines, window);
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + len));
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(original.begin()),
                std::make_move_iterator(original.end()));
}

// Why the hunk's modified side is not at its recorded place, or nothing.
std::optional<std::string> exact_mismatch(const std::vector<std::string>& file, const Hunk& hunk, size_t start,
                                          const std::vector<std::string_view>& side) {
    const std::uint64_t s = hunk.modified_start, n = file.size(), m = side.size();
    if (n < start) return "hunk starts at line " + num(s) + ", but file has " + num(n) + " lines";
    if (n < start + m)
        return "hunk expects " + num(m) + " line" + plural(m) + " at line " + num(s) + ", but file has " + num(n) + " line" +
               plural(n);
    for (size_t i = 0; i < m; ++i) {
        if (!reverse::line_matches_whitespace_tolerant(file[start + i], side[i]))
            return "line " + num(start + i + 1) + " mismatch: expected " + debug_quoted(side[i]) + ", found " +
                   debug_quoted(file[start + i]);
    }
    return std::nullopt;
}

ReversePatchResult revert_hunk(FileText& file, const Hunk& hunk, bool content_fallback) {
    const auto side = hunk.modified_side();
    // "+s,0" numbers an empty range by the line before it (git's -U0 output):
    // its lines go back in after line s, at the top for s = 0.
    const size_t start = hunk.modified_count == 0 ? hunk.modified_start
                         : hunk.modified_start == 0 ? 0
                                                    : hunk.modified_start - 1;
    auto detail = exact_mismatch(file.lines, hunk, start, side);
    if (!detail) {
        replace_window(file.lines, start, side.size(), hunk);
        return {};
    }
    ReversePatchMismatch mismatch{hunk.modified_start, std::move(*detail)};
    const std::string outer = "failed to reverse hunk at +" + num(hunk.modified_start);
    if (!content_fallback) {
        Error e(mismatch.display());
        e.context(outer);
        return std::unexpected(ReversePatchError{std::move(e), std::move(mismatch)});
    }
    auto search_failure = [&](std::string message) {
        Error e(std::move(message));
        e.context(outer);
        e.context(mismatch.display());
        return std::unexpected(ReversePatchError{std::move(e), std::nullopt});
    };
    const size_t n = file.lines.size(), m = side.size();
    if (m == 0) return search_failure("content fallback cannot locate an empty modified side");
    if (n < m)
        return search_failure("content fallback expects " + num(m) + " line" + plural(m) + " but file has " + num(n) + " line" +
                              plural(n));
    std::optional<size_t> found;
    for (size_t w = 0; w + m <= n; ++w) {
        if (!window_matches(file.lines, w, side)) continue;
        if (found) return search_failure("content fallback found multiple possible hunk matches");
        found = w;
    }
    if (!found) return search_failure("content fallback could not find the modified hunk contents");
    replace_window(file.lines, *found, m, hunk);
    return {};
}

ReversePatchResult failure(Error e) { return std::unexpected(ReversePatchError{std::move(e), std::nullopt}); }

// The target opened for reading: it must resolve under the root, be no link
// itself and be a regular file (a FIFO would block the read for ever).
struct OpenedTarget {
    stdfs::path real;
    UniqueFd fd;
    struct stat st {};
};

Result<OpenedTarget> open_target(const stdfs::path& repo_root, const stdfs::path& joined) {
    auto root_real = fs::real_path(repo_root);
    if (!root_real) return fail(std::move(root_real.error()));
    struct stat lst {};
    if (::lstat(joined.c_str(), &lst) != 0) return fail_errno(errno);
    if (S_ISLNK(lst.st_mode)) return fail("patch target is a symbolic link");
    auto real = fs::real_path(joined);
    if (!real) return fail(std::move(real.error()));
    OpenedTarget t;
    t.real = std::move(*real);
    const auto root_parts = components(*root_real), real_parts = components(t.real);
    if (real_parts.size() <= root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), real_parts.begin()))
        return fail("patch target resolves outside repo root " + root_real->native());
    t.fd.reset(::open(t.real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!t.fd) return fail_errno(errno);
    if (::fstat(t.fd.get(), &t.st) != 0) return fail_errno(errno);
    if (!S_ISREG(t.st.st_mode)) return fail("patch target is not a regular file");
    return t;
}

Result<std::string> read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno);
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Replaces the file atomically, keeping its mode, unless it changed on disk
// since it was read (an editor saved it meanwhile): that write must not be
// lost to ours.
Result<> write_back(const OpenedTarget& target, std::string_view bytes) {
    struct stat now {};
    if (::lstat(target.real.c_str(), &now) != 0) return fail_errno(errno);
    if (now.st_ino != target.st.st_ino || now.st_dev != target.st.st_dev || now.st_size != target.st.st_size ||
        now.st_mtim.tv_sec != target.st.st_mtim.tv_sec || now.st_mtim.tv_nsec != target.st.st_mtim.tv_nsec)
        return fail("the file changed while it was being reverted");
    const unsigned mode = target.st.st_mode & 07777;
    ZEL_TRY(fs::write_file_atomic(target.real, bytes, mode));
    // The new file was created under the umask; give it the old mode whole.
    UniqueFd f(::open(target.real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (f && ::fstat(f.get(), &st) == 0 && (st.st_mode & 07777) != mode) ::fchmod(f.get(), mode);
    return {};
}

}  // namespace

std::string ReversePatchMismatch::display() const {
    return "diff metadata does not match file contents at +" + num(modified_start) + ": " + detail;
}

std::string ReversePatchMismatch::debug() const {
    return "ReversePatchMismatch { modified_start: " + num(modified_start) + ", detail: " + debug_quoted(detail) + " }";
}

namespace reverse {

Result<stdfs::path> normalize_rel_path(const stdfs::path& repo_root, std::string_view raw) {
    std::string_view p = text::trim_white_space(raw);
    if (p.empty()) return fail("empty patch path");
    if (p.starts_with("file://")) p.remove_prefix(7);
    while (p.starts_with("./")) p.remove_prefix(2);
    stdfs::path path{std::string(p)};
    std::vector<std::string> parts = components(path);
    if (path.is_absolute()) {
        const auto root = components(repo_root);
        if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) {
            Error e("prefix not found");
            e.context("patch path " + path.native() + " is outside repo root " + repo_root.native());
            return fail(std::move(e));
        }
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root.size()));
    }
    stdfs::path out;
    for (const auto& part : parts) {
        if (part == "/" || part.starts_with('/')) return fail("patch path is not relative: " + path.native());
        if (part == "..") return fail("patch path contains parent traversal: " + path.native());
        if (part == ".") continue;
        out /= part;
    }
    return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_part(std::string_view text) {
    const size_t comma = text.find(',');
    auto start = parse_unsigned(text.substr(0, comma));
    if (!start) return std::nullopt;
    std::uint64_t count = 1;
    if (comma != std::string_view::npos) {
        auto rest = text.substr(comma + 1);
        rest = rest.substr(0, rest.find(','));
        if (auto c = parse_unsigned(rest)) count = *c;
    }
    return std::pair{*start, count};
}

std::string normalize_whitespace(std::string_view line) {
    std::string out;
    for (auto word : split_words(line)) {
        if (!out.empty()) out += ' ';
        out.append(word);
    }
    return out;
}

bool line_matches_whitespace_tolerant(std::string_view a, std::string_view b) {
    return a == b || normalize_whitespace(a) == normalize_whitespace(b);
}

std::vector<std::string> original_side_lines_preserving_context(std::span<const HunkLine> lines,
                                                                std::span<const std::string> window) {
    std::vector<std::string> out;
    size_t i = 0;
    for (const auto& line : lines) {
        switch (line.kind) {
            case LineKind::context:
                if (i < window.size()) out.push_back(window[i]);
                ++i;
                break;
            case LineKind::removed: out.push_back(line.text); break;
            case LineKind::added: ++i; break;
        }
    }
    return out;
}

}  // namespace reverse

ReversePatchResult apply_reverse_patch_with_mode(const stdfs::path& repo_root, const std::optional<std::string>& explicit_target,
                                                 std::string_view diff_text, bool content_fallback) {
    auto patches = parse_diff(diff_text);
    if (!patches) return failure(std::move(patches.error()));
    if (std::none_of(patches->begin(), patches->end(), [](const FilePatch& f) { return !f.hunks.empty(); }))
        return failure(Error("tracked diff contains no unified hunks"));

    stdfs::path target;
    if (explicit_target) {
        auto t = reverse::normalize_rel_path(repo_root, *explicit_target);
        if (!t) return failure(std::move(t.error()));
        target = std::move(*t);
    } else {
        std::vector<stdfs::path> named;
        for (const auto& f : *patches) {
            if (!f.path) continue;
            auto t = reverse::normalize_rel_path(repo_root, f.spellings().front());
            if (!t) return failure(std::move(t.error()));
            named.push_back(std::move(*t));
        }
        std::sort(named.begin(), named.end());
        named.erase(std::unique(named.begin(), named.end()), named.end());
        if (named.empty()) return failure(Error("tracked diff has no file path"));
        if (named.size() > 1) return failure(Error("tracked diff spans multiple files and has no explicit target path"));
        target = named.front();
    }

    std::vector<Hunk> hunks;
    bool foreign = false;
    const FilePatch* foreign_prefixed = nullptr;
    for (auto& f : *patches) {
        if (f.path) {
            // The likelier spelling must be a path under the root; the other
            // one of an uncertain header counts only when it names the target.
            const auto spellings = f.spellings();
            auto t = reverse::normalize_rel_path(repo_root, spellings.front());
            if (!t) return failure(std::move(t.error()));
            bool own = *t == target;
            for (size_t i = 1; i < spellings.size() && !own; ++i) {
                auto other = reverse::normalize_rel_path(repo_root, spellings[i]);
                own = other && *other == target;
            }
            if (!own) {
                foreign = foreign || !f.hunks.empty();
                if (!f.hunks.empty() && f.other_prefixes && !foreign_prefixed) foreign_prefixed = &f;
                continue;
            }
        }
        for (auto& h : f.hunks) hunks.push_back(std::move(h));
    }
    if (foreign_prefixed) {
        // Not another file: a diff whose paths carry prefixes other than
        // git's, which cannot be told apart from folders of the tree.
        const auto& [old_prefix, new_prefix] = *foreign_prefixed->other_prefixes;
        return failure(Error("tracked diff names its paths with the prefixes \"" + old_prefix + "\" and \"" + new_prefix +
                             "\" instead of \"a/\" and \"b/\"; refusing programmatic reverse apply"));
    }
    if (foreign) return failure(Error("tracked diff spans multiple files; refusing programmatic reverse apply"));
    if (hunks.empty()) return failure(Error("tracked diff contains no hunks for " + target.native()));

    const stdfs::path joined = repo_root / target;
    auto opened = open_target(repo_root, joined);
    if (!opened) return failure(std::move(opened.error()).context("failed to read " + joined.native()));
    auto bytes = read_all(opened->fd.get());
    if (!bytes) return failure(std::move(bytes.error()).context("failed to read " + joined.native()));
    if (!text::valid_utf8(*bytes))
        return failure(Error("stream did not contain valid UTF-8").context("failed to read " + joined.native()));
    FileText file = split_file(*bytes);

    // Bottom-up, so that every hunk's line numbers still hold when its turn
    // comes; the sort is stable over the order the hunks were collected in.
    std::stable_sort(hunks.begin(), hunks.end(),
                     [](const Hunk& a, const Hunk& b) { return a.modified_start < b.modified_start; });
    for (auto it = hunks.rbegin(); it != hunks.rend(); ++it) {
        if (auto r = revert_hunk(file, *it, content_fallback); !r) return r;
    }

    if (auto w = write_back(*opened, join_file(file)); !w)
        return failure(std::move(w.error()).context("failed to write " + joined.native()));
    return {};
}

}  // namespace zel::server::edits
