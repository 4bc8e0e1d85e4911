/*
 * Turns raw conversation ids into names that are safe to use as one folder, and creates new ids.
 * sanitize_conversation_id keeps letters, digits, "-", "." and "_", and maps every other character
 * to a single "_". validate_safe_conversation_id accepts an id only if it is already in that form
 * and passes names_a_folder. safe_conversation_id sanitizes first and then applies the same folder
 * check. allocate_conversation_id keeps one process-wide atomic that holds the last millisecond
 * value it handed out.
 */
#include "server/conversations/conversation_ids.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/text.hpp"

namespace zel::server {
namespace {

constexpr std::string_view kInvalidId = "invalid conversation id";

// "." and ".." would name the conversations folder or its parent.
bool only_dots(std::string_view id) { return !id.empty() && id.find_first_not_of('.') == std::string_view::npos; }

// Only the dots-only case and the length are checked here; the character set is enforced by
// sanitize_conversation_id.
bool names_a_folder(std::string_view id) { return !only_dots(id) && id.size() <= kMaxConversationIdBytes; }

}  // namespace

std::string sanitize_conversation_id(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (size_t i = 0; i < id.size();) {
        auto b = static_cast<unsigned char>(id[i]);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_') {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        out += '_';
        if (b < 0x80) {
            ++i;
            continue;
        }
        // One "_" per encoded character; a stray byte counts as one.
        size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
        // A lead byte whose sequence runs past the end, or is not valid UTF-8, consumes only
        // itself, so the bytes after it are judged on their own: "\xC3a" gives "_a", which
        // trimming turns into "a".
        if (i + len > id.size() || !text::valid_utf8(id.substr(i, len))) len = 1;
        i += len;
    }
    // Trimming "_" at both ends turns "__a_" into "a"; input made only of "_" or replaced
    // characters becomes "unknown", so the result is never empty.
    size_t begin = out.find_first_not_of('_');
    if (begin == std::string::npos) return "unknown";
    size_t end = out.find_last_not_of('_');
    return out.substr(begin, end - begin + 1);
}

Result<> validate_safe_conversation_id(std::string_view id) {
    // Comparing with the sanitized form refuses any id that sanitizing would change, including one
    // with "_" at either end.
    if (!names_a_folder(id) || sanitize_conversation_id(id) != id) return fail(std::string(kInvalidId));
    return {};
}

Result<std::string> safe_conversation_id(std::string_view raw) {
    std::string id = sanitize_conversation_id(raw);
    // Sanitizing never yields an empty string, so only an id made of dots, or one longer than
    // kMaxConversationIdBytes, fails here.
    if (!names_a_folder(id)) return fail(std::string(kInvalidId));
    return id;
}

std::string allocate_conversation_id() {
    static std::atomic<int64_t> last{0};
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // A clock reading before the epoch is clamped to 0.
    if (now < 0) now = 0;
    int64_t prev = last.load();
    int64_t next;
    do {
        // On failure compare_exchange_weak reloads prev, so each caller stores a value strictly
        // above the last one; two calls both reading now=1000 get 1000 and 1001.
        next = std::max(now, prev + 1);
    } while (!last.compare_exchange_weak(prev, next));
    return "conv_" + std::to_string(next) + "_" + std::to_string(::getpid());
}

}  // namespace zel::server
