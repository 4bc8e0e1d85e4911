/*
 * Moves shell command output out of conversation rows into files under each conversation's
 * shell-output directory and serves bounded windows of it. capture() writes the text to <id>.txt
 * and a line-fragment index to <id>.idx, each entry holding a fragment's byte offset and colour
 * state. It keeps the colour state in <id>.sgr and the stderr start in <id>.stderr, then swaps the
 * row's text for a reference. window() picks at most 200 fragments and 64 KiB and returns their
 * text with a colour prefix. Stores on one data directory share a mutex, and owner ids map
 * repeated rows of one command to one output.
 */
#include "server/conversations/shell_output.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "server/conversations/conversation_ids.hpp"
#include "server/conversations/json_text.hpp"

namespace zel::server {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// The longest fragment capture() lets run without a line break before it starts a new index entry.
constexpr uint64_t kFragmentBytes = 16384;
// Byte and fragment caps for one window. kDefaultShift is both the default shift and the largest
// allowed.
constexpr uint64_t kWindowBytes = 65536;
constexpr uint64_t kWindowFragments = 200;
constexpr uint64_t kDefaultShift = 50;
// The size the owner cache may reach before capture() clears it.
constexpr size_t kOwnerCacheLimit = 1024;
// One index entry: an 8-byte little-endian offset, then the fg, bg and flags bytes, then zero
// padding.
constexpr size_t kEntryBytes = 16;
// The longest escape sequence Sgr keeps collecting before giving it up.
constexpr size_t kSgrPendingLimit = 64;

// Retries on EINTR and after short writes until every byte is written.
Result<> write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

// Reads at an offset until len bytes arrive; reaching end of file first is an error.
Result<> pread_exact(int fd, void* buf, size_t len, uint64_t offset) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) return fail("failed to fill whole buffer");
        done += static_cast<size_t>(n);
    }
    return {};
}

// Tells a missing file (empty optional) from one that exists but cannot be read (error), by
// checking with stat after the read fails.
Result<std::optional<std::string>> read_if_exists(const stdfs::path& path) {
    auto text = fs::read_file(path);
    if (text) return std::optional<std::string>(std::move(*text));
    int err = 0;
    {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) err = errno;
    }
    if (err == ENOENT) return std::optional<std::string>();
    return fail(std::move(text.error()));
}

// The .stderr file holds exactly 8 bytes, a little-endian offset. A missing file or any other size
// means no stderr start.
std::optional<uint64_t> read_stderr_offset(const stdfs::path& path) {
    auto text = fs::read_file(path);
    if (!text || text->size() != 8) return std::nullopt;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*text)[i]);
    return v;
}

std::string le64(uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// An entry records where a fragment starts in the text file and the colour state in force at that
// byte, so a window can begin there with the right colours.
void append_entry(std::string& buf, uint64_t offset, const Sgr& s) {
    char e[kEntryBytes] = {};
    for (int i = 0; i < 8; ++i) e[i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
    e[8] = static_cast<char>(s.fg);
    e[9] = static_cast<char>(s.bg);
    e[10] = static_cast<char>(s.flags);
    buf.append(e, kEntryBytes);
}

uint64_t entry_offset(const unsigned char* e) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | e[i];
    return v;
}

// Allowing only ASCII letters, digits, '-' and '_' keeps a conversation id a single path component
// under root.
bool valid_conversation_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxConversationIdBytes) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// Accepts hex digits of either case, although new_output_id writes lowercase.
bool valid_output_id(std::string_view id) {
    if (id.size() != 32) return false;
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// 16 bytes from getrandom become 32 lowercase hex characters, the form valid_output_id accepts.
Result<std::string> new_output_id() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return fail("shell output ID: " + Error::from_errno(errno).message());
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// owners/<hex of bytes 0-63>/<hex of bytes 64-127>/.../id
stdfs::path owner_file(const stdfs::path& dir, std::string_view owner) {
    // Each 64-byte slice of the owner becomes one hex-named directory level, so no name is longer
    // than 128 characters whatever the owner's length. Owner "call_1" maps to
    // owners/63616c6c5f31/id.
    static const char hex[] = "0123456789abcdef";
    stdfs::path p = dir / "owners";
    for (size_t i = 0; i < owner.size(); i += 64) {
        std::string level;
        for (unsigned char b : owner.substr(i, 64)) {
            level += hex[b >> 4];
            level += hex[b & 15];
        }
        p /= level;
    }
    return p / "id";
}

// A missing or non-string value reads as empty.
std::string string_or_empty(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Decodes one character of UTF-8 text; a byte that starts no valid sequence
// counts as one character.
char32_t next_char(std::string_view s, size_t i, size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    // The lead byte fixes the sequence length. A stray continuation byte (0x80 to 0xBF), a bad
    // continuation or a sequence running past the end counts as one U+FFFD of length 1.
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (n == 1 || i + n > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    // Masks off the length-marker bits: for a 3-byte lead 0xE2 this keeps 0x02.
    char32_t cp = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            len = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    len = n;
    return cp;
}

// Rejects any byte next_char could not decode, except a real encoded U+FFFD. It also rejects
// values above U+10FFFF, surrogates and overlong forms such as C0 80.
bool utf8_ok(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t len;
        char32_t cp = next_char(s, i, len);
        if (cp == 0xFFFD && !(len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        i += len;
    }
    return true;
}

}  // namespace

// --- SGR --------------------------------------------------------------------------

void Sgr::consume(char32_t ch) {
    // ESC always restarts the sequence and drops anything pending.
    if (ch == 27) {
        pending.assign(1, '\x1b');
        return;
    }
    // Outside a sequence, ordinary characters change nothing.
    if (pending.empty()) return;
    if (ch < 0x80) {
        pending += static_cast<char>(ch);
    } else {
        // Any non-ASCII character ends the sequence without effect.
        pending.clear();
        return;
    }
    // Only ESC [ params m is applied, with the parameters taken from between "[" and "m" and split
    // on ';'. Example: ESC[1;31m sets flag bit 0 and fg 31.
    if (ch == 'm') {
        if (pending.starts_with("\x1b[")) {
            std::string_view params(pending);
            params = params.substr(2, params.size() - 3);
            for (;;) {
                size_t semi = params.find(';');
                std::string_view part = params.substr(0, semi);
                // An empty parameter, as in ESC[m, resets like 0.
                if (part.empty()) {
                    fg = bg = flags = 0;
                } else {
                    unsigned value = 0;
                    bool ok = true;
                    for (char c : part) {
                        if (c < '0' || c > '9') {
                            ok = false;
                            break;
                        }
                        value = value * 10 + static_cast<unsigned>(c - '0');
                        // A parameter over 255 or with a non-digit is skipped; the other
                        // parameters still apply.
                        if (value > 255) {
                            ok = false;
                            break;
                        }
                    }
                    if (ok) {
                        switch (value) {
                            case 0: fg = bg = flags = 0; break;
                            // Codes 1 to 4 set flag bits 0 to 3 and 7 sets bit 4. Code 22 clears
                            // bits 0 and 1, and 23, 24 and 27 clear bits 2, 3 and 4.
                            case 1: case 2: case 3: case 4: flags |= static_cast<uint8_t>(1u << (value - 1)); break;
                            case 7: flags |= 1u << 4; break;
                            case 22: flags &= static_cast<uint8_t>(~3u); break;
                            case 23: flags &= static_cast<uint8_t>(~4u); break;
                            case 24: flags &= static_cast<uint8_t>(~8u); break;
                            case 27: flags &= static_cast<uint8_t>(~16u); break;
                            case 39: fg = 0; break;
                            case 49: bg = 0; break;
                            default:
                                // Foreground takes codes 30-37 and 90-97, background 40-47 and
                                // 100-107. Any other code changes nothing.
                                if ((value >= 30 && value <= 37) || (value >= 90 && value <= 97)) fg = static_cast<uint8_t>(value);
                                else if ((value >= 40 && value <= 47) || (value >= 100 && value <= 107)) bg = static_cast<uint8_t>(value);
                        }
                    }
                }
                if (semi == std::string_view::npos) break;
                params.remove_prefix(semi + 1);
            }
        }
        pending.clear();
        return;
    }
    // Any other character, or growing past kSgrPendingLimit, abandons the sequence.
    bool allowed = ch == '[' || ch == ';' || (ch >= '0' && ch <= '9');
    if (!allowed || pending.size() > kSgrPendingLimit) pending.clear();
}

// Decoding character by character makes multi-byte characters reach consume() whole.
void Sgr::consume_text(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t len;
        char32_t ch = next_char(text, i, len);
        consume(ch);
        i += len;
    }
}

// Always begins with reset 0 so a window starts from a clean state: fg 31 with flag bit 0 gives
// ESC[0;31;1m.
std::string Sgr::prefix(uint8_t fg, uint8_t bg, uint8_t flags) {
    std::string out = "\x1b[0";
    if (fg) out += ";" + std::to_string(fg);
    if (bg) out += ";" + std::to_string(bg);
    static const char* codes[] = {"1", "2", "3", "4", "7"};
    for (int bit = 0; bit < 5; ++bit)
        if (flags & (1u << bit)) {
            out += ';';
            out += codes[bit];
        }
    out += 'm';
    return out;
}

std::string Sgr::to_json_text() const {
    // ordered_json keeps the fields in a fixed order, so capture() can compare two states by their
    // text.
    nlohmann::ordered_json j;
    j["fg"] = fg;
    j["bg"] = bg;
    j["flags"] = flags;
    j["pending"] = pending;
    return j.dump();
}

Result<Sgr> Sgr::from_json_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(std::move(parsed.error()));
    const Json& j = *parsed;
    if (!j.is_object()) return fail("invalid type: expected struct Sgr");
    Sgr s;
    // Each colour field must be an unsigned number up to 255; a negative or larger value fails.
    for (const char* key : {"fg", "bg", "flags"}) {
        auto it = j.find(key);
        if (it == j.end()) return fail(std::string("missing field `") + key + "`");
        if (!it->is_number_unsigned() || it->get<uint64_t>() > 255) return fail(std::string("invalid value for `") + key + "`");
        uint8_t v = static_cast<uint8_t>(it->get<uint64_t>());
        // Two characters tell "fg" apart from "flags".
        if (key[0] == 'f' && key[1] == 'g') s.fg = v;
        else if (key[0] == 'b') s.bg = v;
        else s.flags = v;
    }
    auto it = j.find("pending");
    if (it == j.end()) return fail("missing field `pending`");
    if (!it->is_string()) return fail("invalid value for `pending`");
    s.pending = it->get<std::string>();
    return s;
}

// --- owners ----------------------------------------------------------------------------

std::optional<std::string> shell_output_owner(const Json& row) {
    // The first of these keys present in the row decides. A non-empty string there is the owner;
    // otherwise there is no owner, even if a later key would give one.
    for (const char* key : {"id", "item_id", "call_id"}) {
        auto it = row.find(key);
        if (it == row.end()) continue;
        if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

// --- the store -----------------------------------------------------------------------

struct ShellOutputStore::Inner {
    // Shared by every store on the same data directory; see lock_for_data_dir.
    std::filesystem::path root;
    std::shared_ptr<std::mutex> lock;
    // (conversation id, NUL, owner id) -> output id; guarded by `lock`.
    std::unordered_map<std::string, std::string> owners;

    // The conversation directory must already exist. The shell-output directory below it is made
    // on the first capture.
    Result<stdfs::path> directory(std::string_view conversation_id) const {
        if (!valid_conversation_id(conversation_id)) return fail("invalid conversation ID");
        stdfs::path conv = root / std::string(conversation_id);
        struct stat st{};
        if (::stat(conv.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("conversation not found");
        return conv / "shell-output";
    }

    Result<std::pair<stdfs::path, stdfs::path>> paths(std::string_view conversation_id, std::string_view output_id) const {
        if (!valid_output_id(output_id)) return fail("invalid shell output ID");
        auto dir = directory(conversation_id);
        if (!dir) return fail(std::move(dir.error()));
        std::string id(output_id);
        return std::make_pair(*dir / (id + ".txt"), *dir / (id + ".idx"));
    }

    Result<> capture(std::string_view conversation_id, Json& row);
    Result<Json> window(const Json& request);
};

ShellOutputStore::ShellOutputStore(std::filesystem::path data_dir) : inner_(std::make_shared<Inner>()) {
    inner_->lock = lock_for_data_dir(data_dir);
    inner_->root = data_dir / "conversations";
}

// Keyed by the normalised conversations path, so stores built from "data" and "data/." share one
// mutex. The registry holds weak pointers, so a mutex lives only while some store holds it.
std::shared_ptr<std::mutex> ShellOutputStore::lock_for_data_dir(const std::filesystem::path& data_dir) {
    static std::mutex registry_lock;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    std::string key = (data_dir / "conversations").lexically_normal().string();
    std::lock_guard guard(registry_lock);
    auto& slot = registry[key];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

Result<stdfs::path> ShellOutputStore::directory(std::string_view conversation_id) const {
    return inner_->directory(conversation_id);
}

Result<std::pair<stdfs::path, stdfs::path>> ShellOutputStore::paths(std::string_view conversation_id,
                                                                     std::string_view output_id) const {
    return inner_->paths(conversation_id, output_id);
}

Result<> ShellOutputStore::capture(std::string_view conversation_id, Json& row) const {
    // Inner runs only under the shared mutex, so captures and windows on one data directory never
    // interleave.
    std::lock_guard guard(*inner_->lock);
    return inner_->capture(conversation_id, row);
}

Result<Json> ShellOutputStore::window(const Json& request) const {
    std::lock_guard guard(*inner_->lock);
    return inner_->window(request);
}

Result<> ShellOutputStore::Inner::capture(std::string_view conversation_id, Json& row) {
    // Rows that are not objects, or not of a shell kind, pass through unchanged. The kind comes
    // from "type", or from "role" only when there is no "type" key.
    if (!row.is_object()) return {};
    const Json* kind_value = nullptr;
    if (auto it = row.find("type"); it != row.end()) kind_value = &*it;
    else if (auto r = row.find("role"); r != row.end()) kind_value = &*r;
    if (!kind_value || !kind_value->is_string()) return {};
    const std::string& kind = kind_value->get_ref<const std::string&>();
    if (kind != "shell" && kind != "command" && kind != "shell_end" && kind != "command_result" &&
        kind != "shell_begin" && kind != "shell_delta")
        return {};
    // A row that already holds a reference has been captured before.
    if (row.contains("shell_output")) return {};
    bool delta = kind == "shell_delta";
    bool running = delta || kind == "shell_begin";

    std::optional<std::string> owner = shell_output_owner(row);

    auto dir = directory(conversation_id);
    if (!dir) return fail(std::move(dir.error()));

    std::string output_id;
    std::string cache_key;
    if (owner) {
        cache_key.append(conversation_id);
        cache_key += '\0';
        cache_key += *owner;
        // The output id is looked up in the cache first, then in the owner file, and a new one is
        // made only if both lack it.
        if (auto it = owners.find(cache_key); it != owners.end()) {
            // A conversation deleted and made again leaves stale entries:
            // an entry counts only while its text file exists.
            struct stat st{};
            if (::stat((*dir / (it->second + ".txt")).c_str(), &st) == 0) output_id = it->second;
            else owners.erase(it);
        }
        // Falls back to the owner file on disk; an empty stored id counts as none.
        if (output_id.empty()) {
            auto stored = read_if_exists(owner_file(*dir, *owner));
            if (!stored) return fail(std::move(stored.error()));
            if (*stored && !(*stored)->empty()) {
                output_id = std::move(**stored);
                if (owners.size() < kOwnerCacheLimit) owners[cache_key] = output_id;
            }
        }
    }
    // A fresh output gets an empty text file and an index holding one entry at offset 0 with
    // default colours. Every later capture reads that entry back as a last entry.
    if (output_id.empty()) {
        auto id = new_output_id();
        if (!id) return fail(std::move(id.error()));
        output_id = std::move(*id);
        ZEL_TRY(fs::create_dirs(*dir, 0700));
        {
            UniqueFd txt(::open((*dir / (output_id + ".txt")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!txt) return fail_errno(errno);
        }
        {
            UniqueFd idx(::open((*dir / (output_id + ".idx")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!idx) return fail_errno(errno);
            std::string first;
            append_entry(first, 0, Sgr{});
            ZEL_TRY(write_all(idx.get(), first));
        }
        // Clearing the whole cache here keeps it within kOwnerCacheLimit before the new entry goes
        // in.
        if (owners.size() >= kOwnerCacheLimit) owners.clear();
        if (owner) {
            stdfs::path file = owner_file(*dir, *owner);
            if (!file.has_parent_path()) return fail("missing owner directory");
            ZEL_TRY(fs::create_dirs(file.parent_path(), 0700));
            // The owner file lets a later row of the same command find this output even after the
            // cache has been cleared.
            ZEL_TRY(fs::write_file_atomic(file, output_id));
            owners[cache_key] = output_id;
        }
    }

    auto files = paths(conversation_id, output_id);
    if (!files) return fail(std::move(files.error()));
    const auto& [txt_path, idx_path] = *files;
    stdfs::path stem = txt_path.parent_path() / output_id;
    stdfs::path sgr_path = stem;
    sgr_path += ".sgr";
    stdfs::path stderr_path = stem;
    stderr_path += ".stderr";

    std::string text;
    // A delta supplies its "delta" text. A full row supplies "output" when that key exists, else
    // "stdout".
    if (delta) text = string_or_empty(row, "delta");
    else text = row.contains("output") ? string_or_empty(row, "output") : string_or_empty(row, "stdout");
    auto stderr_it = row.find("stderr");
    bool has_stderr_key = stderr_it != row.end();
    bool stderr_string = has_stderr_key && stderr_it->is_string();
    std::optional<uint64_t> stderr_offset;
    // A full row with non-empty stderr text puts stderr right after stdout. A delta, or a row
    // whose stderr is empty or not a string, has no stderr start. A row without a stderr key keeps
    // the stored offset. Example: stdout "ok\n" and stderr "err" give offset 3 and text "ok\nerr".
    if (!delta && stderr_string && !stderr_it->get_ref<const std::string&>().empty()) {
        stderr_offset = text.size();
    } else if (delta || has_stderr_key) {
        stderr_offset.reset();
    } else {
        stderr_offset = read_stderr_offset(stderr_path);
    }
    if (!delta && stderr_string) text += stderr_it->get_ref<const std::string&>();

    struct stat st{};
    if (::stat(txt_path.c_str(), &st) != 0) return fail_errno(errno);
    uint64_t before = static_cast<uint64_t>(st.st_size);

    // A delta appends. A full row replaces the file only when its text is at least as long as what
    // is stored, so a shorter full row leaves the earlier text and index as they are. Empty text
    // writes nothing.
    if (!text.empty() && (delta || text.size() >= before)) {
        UniqueFd txt(::open(txt_path.c_str(), O_WRONLY | O_CLOEXEC | (delta ? O_APPEND : O_TRUNC)));
        if (!txt) return fail_errno(errno);
        UniqueFd idx(::open(idx_path.c_str(), O_RDWR | O_CLOEXEC));
        if (!idx) return fail_errno(errno);
        Sgr state;
        // The colour state as stored before this write: a delta leaves the
        // file alone when it ends in the same state (most output carries no
        // escapes), which spares a synced replace per delta.
        std::optional<std::string> stored_state;
        uint64_t base = 0;
        if (!delta) {
            // A full rewrite truncates the index back to its first entry, offset 0 with default
            // colours, and starts from the default colour state at base 0.
            if (::ftruncate(idx.get(), kEntryBytes) != 0) return fail_errno(errno);
        } else {
            // A delta continues at the current end of the text file, with the colour state saved
            // by the previous capture.
            base = before;
            auto saved = read_if_exists(sgr_path);
            if (!saved) return fail(std::move(saved.error()));
            if (*saved) {
                auto parsed = Sgr::from_json_text(**saved);
                if (!parsed) return fail(std::move(parsed.error()));
                state = std::move(*parsed);
            }
            stored_state = state.to_json_text();
        }
        struct stat ist{};
        if (::fstat(idx.get(), &ist) != 0) return fail_errno(errno);
        uint64_t idx_size = static_cast<uint64_t>(ist.st_size);
        if (idx_size < kEntryBytes) return fail("failed to fill whole buffer");
        // A trailing partial entry is ignored and overwritten. L is the offset of the last full
        // entry, where the current fragment began.
        uint64_t entries_end = idx_size - idx_size % kEntryBytes;
        unsigned char last[kEntryBytes];
        ZEL_TRY(pread_exact(idx.get(), last, kEntryBytes, entries_end - kEntryBytes));
        uint64_t L = entry_offset(last);

        std::string entries;
        // Writes the buffered entries at entries_end with pwrite and moves entries_end past them.
        auto flush = [&]() -> Result<> {
            ssize_t n;
            size_t done = 0;
            while (done < entries.size()) {
                n = ::pwrite(idx.get(), entries.data() + done, entries.size() - done, static_cast<off_t>(entries_end + done));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail_errno(errno);
                }
                done += static_cast<size_t>(n);
            }
            entries_end += entries.size();
            entries.clear();
            return {};
        };
        for (size_t i = 0; i < text.size();) {
            uint64_t p = base + i;
            // At the stderr start the colour state resets, and a fragment begins there unless one
            // already does.
            if (!delta && stderr_offset && *stderr_offset == p) {
                state = Sgr{};
                if (p != L) {
                    append_entry(entries, p, state);
                    L = p;
                }
            }
            // A break waits for a pending sequence to end, but no longer than
            // the longest one can run: output whose every ESC restarts the
            // sequence would otherwise never break.
            if (p - L >= kFragmentBytes && (state.pending.empty() || p - L >= kFragmentBytes + kSgrPendingLimit)) {
                append_entry(entries, p, state);
                L = p;
            }
            size_t len;
            auto b = static_cast<unsigned char>(text[i]);
            // ASCII bytes skip the decoder.
            char32_t ch = b < 0x80 ? (len = 1, b) : next_char(text, i, len);
            // Only ESC, or a sequence already open, can change the colour state.
            if (ch == 27 || !state.pending.empty()) state.consume(ch);
            if (ch == '\n') {
                // Each line ends a fragment, and the next one starts after the newline with the
                // state in force there. Example: "a\nb" from offset 0 gives entries at 0 and 2.
                append_entry(entries, p + 1, state);
                L = p + 1;
            }
            i += len;
            // Flushing every 512 entries keeps the buffer bounded.
            if (entries.size() >= 8192) {
                ZEL_TRY(flush());
            }
        }
        ZEL_TRY(write_all(txt.get(), text));
        ZEL_TRY(flush());
        // After a full rewrite stored_state is empty, so the state file is always written. A delta
        // rewrites it only when the state changed.
        if (std::string now = state.to_json_text(); now != stored_state) ZEL_TRY(fs::write_file_atomic(sgr_path, now));
        if (stderr_offset) {
            ZEL_TRY(fs::write_file_atomic(stderr_path, le64(*stderr_offset)));
        } else if (!delta && has_stderr_key) {
            // A full row with a stderr key but no stderr text removes any stored stderr start.
            if (::unlink(stderr_path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
        }
    }

    // The reference reports the size after the write, so a shorter full row that was skipped still
    // reports the stored size.
    if (::stat(txt_path.c_str(), &st) != 0) return fail_errno(errno);
    // The raw output keys leave the row, and only the reference stays.
    for (const char* key : {"output", "stdout", "stderr", "delta"}) row.erase(key);
    row["shell_output"] = Json{{"id", output_id},
                               {"conversation_id", std::string(conversation_id)},
                               {"bytes", static_cast<uint64_t>(st.st_size)},
                               {"running", running}};
    return {};
}

// Reads only the index entries near the chosen range and the text bytes they cover, both at
// explicit offsets.
Result<Json> ShellOutputStore::Inner::window(const Json& request) {
    auto text_param = [&](const char* key) {
        auto it = request.find(key);
        return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number_param = [&](const char* key) -> std::optional<uint64_t> {
        auto it = request.find(key);
        if (it == request.end()) return std::nullopt;
        if (it->is_number_unsigned()) return it->get<uint64_t>();
        if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
        return std::nullopt;
    };
    std::string conversation_id = text_param("conversation_id");
    std::string output_id = text_param("output_id");
    std::string action = "tail";
    if (auto it = request.find("action"); it != request.end() && it->is_string()) action = it->get<std::string>();
    // A missing or negative start falls back to 0 and a missing shift to 50. The shift is clamped
    // to 1..50.
    uint64_t start_param = number_param("start").value_or(0);
    uint64_t shift = std::clamp<uint64_t>(number_param("shift").value_or(kDefaultShift), 1, kDefaultShift);

    auto files = paths(conversation_id, output_id);
    if (!files) return fail(std::move(files.error()));
    const auto& [txt_path, idx_path] = *files;
    stdfs::path stderr_path = txt_path.parent_path() / (output_id + ".stderr");
    auto stderr_offset = read_stderr_offset(stderr_path);
    UniqueFd txt(::open(txt_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!txt) return fail_errno(errno);
    UniqueFd idx(::open(idx_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!idx) return fail_errno(errno);
    struct stat st{};
    if (::fstat(txt.get(), &st) != 0) return fail_errno(errno);
    uint64_t B = static_cast<uint64_t>(st.st_size);
    if (::fstat(idx.get(), &st) != 0) return fail_errno(errno);
    // N counts full entries. S is the requested start clamped to the last entry.
    uint64_t N = static_cast<uint64_t>(st.st_size) / kEntryBytes;
    uint64_t last = N == 0 ? 0 : N - 1;
    uint64_t S = std::min(start_param, last);

    uint64_t first = 0, end = 0;
    enum class Trim { front, back } trim = Trim::front;
    bool grow = false;
    // Tail takes the last 200 fragments and current starts at S. Newer starts shift past S, never
    // past the last entry. Older starts shift before S and ends just after S. Example: with N 500,
    // S 100 and shift 50, tail is 300-500, current 100-300, newer 150-350 and older 50-101.
    if (action == "tail") {
        first = N >= kWindowFragments ? N - kWindowFragments : 0;
        end = N;
    } else if (action == "current") {
        first = S;
        end = std::min(N, S + kWindowFragments);
        trim = Trim::back;
    } else if (action == "newer") {
        first = std::min(last, S + shift);
        end = std::min(N, first + kWindowFragments);
        trim = Trim::back;
    } else if (action == "older") {
        first = S >= shift ? S - shift : 0;
        end = std::min(N, S + 1);
        grow = true;
    } else {
        return fail("invalid shell window action");
    }

    // Entries [first, first + 201) are all a window can look at.
    uint64_t lo = first, hi = std::min(N, first + kWindowFragments + 1);
    std::vector<unsigned char> entries((hi - lo) * kEntryBytes);
    if (!entries.empty())
        ZEL_TRY(pread_exact(idx.get(), entries.data(), entries.size(), lo * kEntryBytes));
    // off(i) is the byte where fragment i starts; an i at or past N means B, the end of the text.
    // Offsets inside the preloaded range come from memory, others are read one at a time.
    auto off = [&](uint64_t i) -> uint64_t {
        if (i >= N) return B;
        if (i >= lo && i < hi) return entry_offset(&entries[(i - lo) * kEntryBytes]);
        unsigned char e[kEntryBytes];
        if (!pread_exact(idx.get(), e, kEntryBytes, i * kEntryBytes)) return B;
        return entry_offset(e);
    };
    auto span = [&](uint64_t a, uint64_t b) {
        uint64_t x = off(a), y = off(b);
        return y > x ? y - x : 0;
    };
    // Tail and older drop fragments from the front until the window fits 64 KiB; current and newer
    // drop from the back, so the anchored end stays put. At least one fragment always remains.
    if (trim == Trim::front) {
        while (first + 1 < end && span(first, end) > kWindowBytes) ++first;
    } else {
        while (first + 1 < end && span(first, end) > kWindowBytes) --end;
    }
    // Older then grows forward again, keeping its start, while the bytes stay within 64 KiB and
    // the window under 200 fragments. A short scroll back therefore still fills the window.
    if (grow && end < N && end - first <= kWindowFragments - 1) {
        for (uint64_t c = end + 1; c <= N; ++c) {
            if (span(first, c) > kWindowBytes) break;
            end = c;
            if (c - first >= kWindowFragments || c >= N) break;
        }
    }
    uint64_t start_byte = off(first), end_byte = off(end);
    // The trimming loops leave at least one fragment, so this catches a single fragment over the
    // byte limit.
    if (end_byte > start_byte && end_byte - start_byte > kWindowBytes) return fail("shell window exceeds byte limit");

    unsigned char colour[kEntryBytes];
    // The colour state of the first fragment becomes the prefix that restores it on the client.
    ZEL_TRY(pread_exact(idx.get(), colour, kEntryBytes, first * kEntryBytes));
    std::string text(end_byte > start_byte ? end_byte - start_byte : 0, '\0');
    if (!text.empty())
        ZEL_TRY(pread_exact(txt.get(), text.data(), text.size(), start_byte));
    if (!utf8_ok(text)) return fail("stream did not contain valid UTF-8");

    // Absolute byte offsets in the text file of each fragment in the window.
    Json offsets = Json::array();
    for (uint64_t i = first; i < end; ++i) offsets.push_back(off(i));
    Json reply = Json::object();
    reply["output_id"] = output_id;
    reply["conversation_id"] = conversation_id;
    reply["text"] = std::move(text);
    reply["ansi_prefix"] = Sgr::prefix(colour[8], colour[9], colour[10]);
    reply["stderr_start"] = stderr_offset ? Json(*stderr_offset) : Json(nullptr);
    reply["offsets"] = std::move(offsets);
    reply["start"] = first;
    reply["end"] = end;
    reply["total"] = N;
    reply["start_byte"] = start_byte;
    reply["end_byte"] = end_byte;
    reply["bytes"] = B;
    reply["at_start"] = start_byte == 0;
    reply["at_tail"] = end_byte == B;
    reply["unit"] = "line_fragment";
    return reply;
}

Result<> ShellOutputStore::project_legacy(const std::filesystem::path& transcript, uint64_t row_index, Json& row) {
    if (!row.is_object() || row.contains("shell_output")) return {};
    auto role = row.find("role");
    if (role == row.end() || !role->is_string()) return {};
    if (role->get_ref<const std::string&>() != "shell" && role->get_ref<const std::string&>() != "command") return {};
    stdfs::path conv_dir = transcript.parent_path();
    if (conv_dir.empty()) return fail("missing conversation directory");
    std::string conversation_id = conv_dir.filename().string();
    if (!utf8_ok(conversation_id)) return fail("invalid conversation path");
    stdfs::path conversations = conv_dir.parent_path();
    if (conversations.empty() || conversations.parent_path().empty()) return fail("missing data directory");
    stdfs::path data_dir = conversations.parent_path();
    stdfs::path legacy = conv_dir / "shell-output" / ("legacy-" + std::to_string(row_index) + ".json");
    auto stored = read_if_exists(legacy);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) {
        auto parsed = json::parse(**stored);
        if (!parsed) return fail(std::move(parsed.error()));
        Json value = std::move(*parsed);
        // conversation_id is set from the path, so a stored reference follows the directory it is
        // read from.
        if (value.is_object()) value["conversation_id"] = conversation_id;
        row["shell_output"] = std::move(value);
        for (const char* key : {"stdout", "stderr", "output"}) row.erase(key);
        return {};
    }
    // A store on the data directory shares the process-wide mutex through lock_for_data_dir. The
    // capture runs on a copy, so the row changes only after the reference is saved.
    ShellOutputStore own(data_dir);
    Json copy = row;
    ZEL_TRY(own.capture(conversation_id, copy));
    // When capture added no reference, for example for a row whose "type" is not a shell kind,
    // null is stored and later reads set shell_output to null.
    Json reference = copy.contains("shell_output") ? copy["shell_output"] : Json(nullptr);
    ZEL_TRY(fs::create_dirs(legacy.parent_path(), 0700));
    auto reference_text = compact_json_text(reference);
    if (!reference_text) return fail(std::move(reference_text.error()));
    ZEL_TRY(fs::write_file_atomic(legacy, *reference_text));
    row = std::move(copy);
    return {};
}

}  // namespace zel::server
