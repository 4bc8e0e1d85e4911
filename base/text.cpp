/*
 * Validates, decodes and repairs UTF-8 and trims Unicode white space, all driven by one byte-level
 * classifier, `sequence`, which measures the well-formed or maximal ill-formed run at a position.
 * decode_utf8, valid_utf8 and lossy_utf8 step through text by the lengths it returns.
 * trim_white_space decodes from both ends and stops at the first sequence that does not decode to
 * white space, and normalized_nonempty builds on it. The remaining helpers fold ASCII case, hide
 * URL userinfo and quote values for logs.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstring>

namespace zel::text {
namespace {

// Length of the well-formed sequence at s[i] (`ok` set), or of its maximal
// valid prefix, at least 1, when it is ill-formed: what one U+FFFD stands for.
size_t sequence(std::string_view s, size_t i, bool& ok) {
    // Callers must pass i < s.size(); the byte is read unchecked.
    const auto b0 = static_cast<unsigned char>(s[i]);
    ok = false;
    if (b0 < 0x80) {
        ok = true;
        return 1;
    }
    size_t need;
    // Only the second byte gets a narrowed range; every later continuation byte must lie in
    // 0x80..0xBF.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // E0 80 80 would spell U+0000 in three bytes; E0 A0 80 (U+0800) is the smallest value that
        // needs three.
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // Bytes 0x80..0xC1 and 0xF5..0xFF never start a sequence, so each one alone is one
        // replacement.
        return 1;
    }
    for (size_t k = 1; k < need; ++k) {
        // Text cut short counts the bytes seen so far: E2 82 at the end returns 2, one U+FFFD for
        // both.
        if (i + k >= s.size()) return k;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // For E2 41 this returns 1, so the 0x41 is read again as its own ASCII character.
        if (b < l || b > h) return k;
    }
    ok = true;
    return need;
}

}  // namespace

size_t decode_utf8(std::string_view s, size_t i, char32_t& code_point) {
    bool ok;
    const size_t n = sequence(s, i, ok);
    // On failure code_point is left as it was.
    if (!ok) return 0;
    const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1: code_point = b(0); break;
        // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        case 2: code_point = (b(0) & 0x1F) << 6 | (b(1) & 0x3F); break;
        case 3: code_point = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F); break;
        default: code_point = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
    return n;
}

bool valid_utf8(std::string_view s) {
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        // ASCII runs are the common case: eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t word;
            // memcpy is the defined way to read eight possibly unaligned bytes.
            std::memcpy(&word, s.data() + i, 8);
            // Any byte with its top bit set leaves the fast loop for the byte-by-byte checks
            // below.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        bool ok;
        i += sequence(s, i, ok);
        if (!ok) return false;
    }
    return true;
}

std::string_view utf8_prefix(std::string_view s, size_t count) {
    size_t i = 0;
    // Counts lead bytes and skips the continuation bytes after each, without checking
    // well-formedness. For "héllo" with count 2: i goes 1, then past C3 A9 to 3, giving "hé". A
    // count of 0 gives an empty view.
    for (size_t seen = 0; i < s.size() && seen < count; ++seen) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

std::string lossy_utf8(std::string_view s) {
    // Valid text is copied unchanged without the per-sequence pass.
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        bool ok;
        const size_t n = sequence(s, i, ok);
        if (ok)
            out.append(s.substr(i, n));
        else
            out += "\xEF\xBF\xBD";
        // n is at least 1 in both cases, so the loop always advances.
        i += n;
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    auto ascii_space = [](unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; };
    char32_t cp;
    size_t begin = 0;
    while (begin < s.size()) {
        auto b = static_cast<unsigned char>(s[begin]);
        // ASCII bytes are tested directly, without decoding.
        if (b < 0x80) {
            if (!ascii_space(b)) break;
            ++begin;
            continue;
        }
        size_t n = decode_utf8(s, begin, cp);
        // A byte that does not decode ends the trim, as does any non-white-space code point.
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        auto b = static_cast<unsigned char>(s[end - 1]);
        if (b < 0x80) {
            if (!ascii_space(b)) break;
            --end;
            continue;
        }
        // Step back to the lead byte of the last sequence.
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t n = decode_utf8(s, start, cp);
        // The decoded sequence must end exactly at end; stray continuation bytes or a shorter
        // sequence stop the trim. For U+3000 (E3 80 80) start lands on E3 and n is 3.
        if (n != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::optional<std::string> normalized_nonempty(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    // Nothing was trimmed, so the argument itself is returned instead of a copy.
    if (trimmed.size() == text->size()) return text;
    return std::string(trimmed);
}

std::string redact_userinfo(std::string_view url) {
    // After "scheme://" when the URL starts with one, else from the start.
    size_t start = 0;
    size_t colon = url.find(':');
    // colon > 0 rules out an empty scheme.
    if (colon != std::string_view::npos && colon > 0 && url.substr(colon).starts_with("://")) {
        auto scheme_char = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '-' || c == '.';
        };
        bool scheme = true;
        for (char c : url.substr(0, colon)) scheme = scheme && scheme_char(c);
        if (scheme) start = colon + 3;
    }
    // Up to the last "@", wherever it is: a password may hold a "/" that
    // would end the authority early, and the URL is only logged when it is
    // unusable anyway.
    size_t at = url.rfind('@');
    // With no "@" after the scheme, the URL comes back unchanged.
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Other control bytes are copied as they are.
            default: out += c;
        }
    }
    return out + "\"";
}

}  // namespace zel::text
