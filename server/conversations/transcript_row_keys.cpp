#include "server/conversations/transcript_row_keys.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define ZEL_ROW_KEYS_X86 1
#include <immintrin.h>
#endif

#include "base/json.hpp"
#include "base/text.hpp"

namespace zel::server {
namespace {

using Json = nlohmann::json;
using K = TranscriptRowKeys::Key;

constexpr std::array<std::string_view, TranscriptRowKeys::key_count> kKeyNames = {
    "role", "internal", "visibility", "event", "type", "block_id", "blockId", "subagent_id", "subagentId",
    "id", "item_id", "itemId", "card_id", "cardId", "block", "order_id",
};

// Reads the keys of one row while the parser validates it; builds nothing.
struct RowKeySax {
    TranscriptRowKeys& out;
    std::string* error;
    int depth = 0;
    K current = TranscriptRowKeys::key_count;  // the top-level key whose value comes next
    bool in_block = false;
    int block_key = -1;

    void scalar_done() {
        if (depth == 1) current = TranscriptRowKeys::key_count;
        if (depth == 2 && in_block) block_key = -1;
    }
    bool null() {
        scalar_done();
        return true;
    }
    bool boolean(bool v) {
        if (depth == 1 && current == TranscriptRowKeys::internal_key) out.internal = v;
        scalar_done();
        return true;
    }
    bool number_integer(int64_t v) {
        if (depth == 1 && current == TranscriptRowKeys::order_id_key && v >= 0) out.order_id = static_cast<uint64_t>(v);
        scalar_done();
        return true;
    }
    bool number_unsigned(uint64_t v) {
        if (depth == 1 && current == TranscriptRowKeys::order_id_key) out.order_id = v;
        scalar_done();
        return true;
    }
    bool number_float(double, const std::string&) {
        scalar_done();
        return true;
    }
    bool string(std::string& v) {
        if (depth == 1 && current != TranscriptRowKeys::key_count && current != TranscriptRowKeys::internal_key &&
            current != TranscriptRowKeys::block_key && current != TranscriptRowKeys::order_id_key) {
            out.text[current] = std::move(v);
        } else if (depth == 2 && in_block && block_key >= 0) {
            out.block_text[block_key] = std::move(v);
        }
        scalar_done();
        return true;
    }
    bool binary(Json::binary_t&) {
        scalar_done();
        return true;
    }
    // Rows are outside input: nesting is bounded as in zel::json::parse.
    bool too_deep() {
        if (depth < static_cast<int>(json::max_depth)) return false;
        if (error) *error = "nesting depth exceeds " + std::to_string(json::max_depth);
        return true;
    }
    bool start_object(std::size_t) {
        if (too_deep()) return false;
        if (depth == 0) out.is_object = true;
        if (depth == 1 && current == TranscriptRowKeys::block_key) in_block = true;
        scalar_done();
        ++depth;
        return true;
    }
    bool end_object() {
        --depth;
        if (depth == 1) in_block = false;
        return true;
    }
    bool start_array(std::size_t) {
        if (too_deep()) return false;
        scalar_done();
        ++depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool key(std::string& k) {
        if (depth == 1) {
            current = TranscriptRowKeys::key_of(k);
            switch (current) {
                case TranscriptRowKeys::key_count: break;
                case TranscriptRowKeys::internal_key: out.internal = false; break;
                case TranscriptRowKeys::order_id_key: out.order_id.reset(); break;
                case TranscriptRowKeys::block_key: out.block_text = {}; break;
                default: out.text[current].reset(); break;
            }
        } else if (depth == 2 && in_block) {
            block_key = k == "block_id" ? 0 : k == "blockId" ? 1 : -1;
            if (block_key >= 0) out.block_text[block_key].reset();
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error) {
            std::string_view w = ex.what();
            if (w.starts_with("[json.exception.")) {
                size_t close = w.find("] ");
                if (close != std::string_view::npos) w.remove_prefix(close + 2);
            }
            *error = std::string(w);
        }
        return false;
    }
};

// Bit i of each mask tells about byte i of a 64-byte block.
struct BlockMasks {
    uint64_t quote = 0;
    uint64_t backslash = 0;
    uint64_t control = 0;  // below 0x20
    uint64_t high = 0;     // 0x80 and above: part of a multi-byte sequence
};

// The multi-byte sequences of a 64-byte block, as masks like BlockMasks'.
struct Utf8Masks {
    uint64_t continuation = 0;  // 0x80-0xBF
    uint64_t lead2 = 0;         // 0xC0-0xDF
    uint64_t lead3 = 0;         // 0xE0-0xEF
    uint64_t lead4 = 0;         // 0xF0-0xF7
    // Leads whose sequences have more rules than "continuation bytes follow"
    // (overlong forms, surrogates, code points above U+10FFFF) and bytes that
    // never occur in UTF-8: C0 C1 E0 ED F0 F4 F5-FF.
    uint64_t special = 0;
};

// The string scanner's byte classes, computed for a 64-byte block by one of
// the lane types below; each gives the same masks, only faster or slower.
// `short_width` is how many bytes `stops` looks at in one step (0: none).
//
// `masks_of`, `utf8_masks_of`: the masks above.
// `simple_escapes_of`: the bytes that are one of the one-letter escapes
//     (" \ / b f n r t), which need no further look once escaped.
// `stops`: the bytes among the first `short_width` where a string's plain
//     run stops: a quote, a backslash, a control byte or a byte of a
//     multi-byte sequence.

// A byte at a time: for CPUs without the vector code, and the reference the
// vector code must agree with.
struct ScalarLanes {
    static constexpr size_t short_width = 0;
    static BlockMasks masks_of(const char* block) {
        BlockMasks m;
        for (int i = 0; i < 64; ++i) {
            auto c = static_cast<unsigned char>(block[i]);
            uint64_t bit = uint64_t{1} << i;
            if (c == '"') m.quote |= bit;
            if (c == '\\') m.backslash |= bit;
            if (c < 0x20) m.control |= bit;
            if (c >= 0x80) m.high |= bit;
        }
        return m;
    }
    static Utf8Masks utf8_masks_of(const char* block) {
        Utf8Masks m;
        for (int i = 0; i < 64; ++i) {
            auto c = static_cast<unsigned char>(block[i]);
            uint64_t bit = uint64_t{1} << i;
            if ((c & 0xC0) == 0x80) m.continuation |= bit;
            if ((c & 0xE0) == 0xC0) m.lead2 |= bit;
            if ((c & 0xF0) == 0xE0) m.lead3 |= bit;
            if ((c & 0xF8) == 0xF0) m.lead4 |= bit;
            if (c == 0xC0 || c == 0xC1 || c == 0xE0 || c == 0xED || c == 0xF0 || c >= 0xF4) m.special |= bit;
        }
        return m;
    }
    static uint64_t simple_escapes_of(const char* block) {
        uint64_t out = 0;
        for (int i = 0; i < 64; ++i)
            if (block[i] != 0 && std::strchr("\"\\/bfnrt", block[i])) out |= uint64_t{1} << i;
        return out;
    }
    static unsigned stops(const char*) { return 0; }
};

#if defined(ZEL_ROW_KEYS_X86)
// The masks of 16 or 32 bytes (`V` is __m128i or __m256i): the same
// operations at either width, the wider compiled only into AVX2 code.
#define ZEL_ROW_KEYS_LANE_OPS(V, P, W)                                                                              \
    static V load(const char* at) { return P##_loadu_si##W(reinterpret_cast<const V*>(at)); }                         \
    static V splat(int c) { return P##_set1_epi8(static_cast<char>(c)); }                                             \
    static V eq(V v, int c) { return P##_cmpeq_epi8(v, splat(c)); }                                                   \
    static V is(V v, int mask, int value) { return P##_cmpeq_epi8(P##_and_si##W(v, splat(mask)), splat(value)); }    \
    static V either(V a, V b) { return P##_or_si##W(a, b); }                                                          \
    static V control(V v) { return P##_cmpeq_epi8(P##_min_epu8(v, splat(0x1F)), v); }                                \
    static V at_least_f5(V v) { return P##_cmpeq_epi8(P##_max_epu8(v, splat(0xF5)), v); }                            \
    static uint64_t bits(V hit) { return static_cast<uint32_t>(P##_movemask_epi8(hit)); }                             \
    static BlockMasks masks_of(const char* block) {                                                                   \
        BlockMasks m;                                                                                                 \
        for (int k = 0; k < 64 / lane; ++k) {                                                                         \
            const V v = load(block + lane * k);                                                                       \
            m.quote |= bits(eq(v, '"')) << (lane * k);                                                                \
            m.backslash |= bits(eq(v, '\\')) << (lane * k);                                                           \
            m.control |= bits(control(v)) << (lane * k);                                                              \
            m.high |= bits(v) << (lane * k);                                                                          \
        }                                                                                                             \
        return m;                                                                                                     \
    }                                                                                                                 \
    static Utf8Masks utf8_masks_of(const char* block) {                                                               \
        Utf8Masks m;                                                                                                  \
        for (int k = 0; k < 64 / lane; ++k) {                                                                         \
            const V v = load(block + lane * k);                                                                       \
            m.continuation |= bits(is(v, 0xC0, 0x80)) << (lane * k);                                                  \
            m.lead2 |= bits(is(v, 0xE0, 0xC0)) << (lane * k);                                                         \
            m.lead3 |= bits(is(v, 0xF0, 0xE0)) << (lane * k);                                                         \
            m.lead4 |= bits(is(v, 0xF8, 0xF0)) << (lane * k);                                                         \
            m.special |= bits(either(either(either(is(v, 0xFE, 0xC0), eq(v, 0xE0)), either(eq(v, 0xED), eq(v, 0xF0))), \
                                     either(eq(v, 0xF4), at_least_f5(v))))                                           \
                         << (lane * k);                                                                               \
        }                                                                                                             \
        return m;                                                                                                     \
    }                                                                                                                 \
    static uint64_t simple_escapes_of(const char* block) {                                                            \
        uint64_t out = 0;                                                                                             \
        for (int k = 0; k < 64 / lane; ++k) {                                                                         \
            const V v = load(block + lane * k);                                                                       \
            out |= bits(either(either(either(eq(v, '"'), eq(v, '\\')), either(eq(v, '/'), eq(v, 'b'))),               \
                               either(either(eq(v, 'f'), eq(v, 'n')), either(eq(v, 'r'), eq(v, 't')))))               \
                   << (lane * k);                                                                                     \
        }                                                                                                             \
        return out;                                                                                                   \
    }                                                                                                                 \
    static unsigned stops(const char* at) {                                                                           \
        const V v = load(at);                                                                                         \
        return static_cast<unsigned>(bits(either(either(either(eq(v, '"'), eq(v, '\\')), control(v)), v)));           \
    }

// SSE2, which every x86-64 CPU has.
struct Sse2Lanes {
    static constexpr int lane = 16;
    static constexpr size_t short_width = 16;
    ZEL_ROW_KEYS_LANE_OPS(__m128i, _mm, 128)
};

// AVX2, for the CPUs that have it (chosen at run time: the build targets
// every x86-64). Its functions are only called from AVX2 code.
#pragma GCC push_options
#pragma GCC target("avx2")
struct Avx2Lanes {
    static constexpr int lane = 32;
    static constexpr size_t short_width = 32;
    ZEL_ROW_KEYS_LANE_OPS(__m256i, _mm256, 256)
};
#pragma GCC pop_options
#undef ZEL_ROW_KEYS_LANE_OPS

using BaselineLanes = Sse2Lanes;
#else
using BaselineLanes = ScalarLanes;
#endif

// The bytes of a block that a backslash escapes. `carry` says whether the
// previous block's last backslash escapes this block's first byte, and is
// set for the next block. In a run of backslashes each escapes the next, so
// a byte is escaped when the run before it has odd length: the run's bits
// are added to its odd starting bits, which flips the pattern of runs that
// start on an odd bit (the technique of simdjson's string scanner).
uint64_t escaped_bytes(uint64_t backslash, uint64_t& carry) {
    constexpr uint64_t even = 0x5555555555555555ull;
    backslash &= ~carry;
    const uint64_t follows = backslash << 1 | carry;
    const uint64_t odd_starts = backslash & ~even & ~follows;
    uint64_t runs_from_even;
    carry = __builtin_add_overflow(odd_starts, backslash, &runs_from_even) ? 1 : 0;
    return (even ^ (runs_from_even << 1)) & follows;
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hexval(char c) { return c <= '9' ? unsigned(c - '0') : (c | 0x20) - 'a' + 10u; }

// The four hex digits at `p`, when there are.
bool u4(const char* p, const char* end, unsigned& v) {
    if (end - p < 4 || !hex(p[0]) || !hex(p[1]) || !hex(p[2]) || !hex(p[3])) return false;
    v = (hexval(p[0]) << 12) | (hexval(p[1]) << 8) | (hexval(p[2]) << 4) | hexval(p[3]);
    return true;
}

// The escape whose letter is at `e` (after its backslash), checked as the
// parser checks it: its end, or null when the parser rejects it. A high
// surrogate must be followed by an escaped low one; a low one alone fails.
const char* escape_end(const char* e, const char* end) {
    if (e == end) return nullptr;  // a backslash ends the row
    switch (*e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return e + 1;
        case 'u': break;
        default: return nullptr;
    }
    unsigned v;
    if (!u4(e + 1, end, v) || (v >= 0xDC00 && v <= 0xDFFF)) return nullptr;
    if (v < 0xD800 || v > 0xDBFF) return e + 5;
    unsigned lo;
    if (end - e < 7 || e[5] != '\\' || e[6] != 'u' || !u4(e + 7, end, lo) || lo < 0xDC00 || lo > 0xDFFF) return nullptr;
    return e + 11;
}

// Reads a string of a row that starts at `row` and ends at `end`, from its
// opening quote at `p`: leaves the raw content, whether it holds escapes, and
// `p` past the closing quote; false when the parser would reject it. String
// contents make up most of a transcript, so this is the loop a rebuild spends
// its time in: it passes plain runs a lane at a time, then looks at 64 bytes
// a step and stops only for the bytes that need a closer look (escapes,
// multi-byte sequences), which it checks in place.
template <class Lanes>
bool scan_string(const char* row, const char*& p, const char* end, std::string_view& raw, bool& escaped) {
    const char* const start = ++p;
    escaped = false;
    const char* at = start;
    if constexpr (Lanes::short_width != 0) {
        // Keys, roles, ids and stamps are mostly short and plain: a look or
        // two settles them, and a long string starts its steps where its
        // first byte that needs a look is.
        while (static_cast<size_t>(end - at) >= Lanes::short_width) {
            const unsigned stops = Lanes::stops(at);
            if (stops == 0) {
                at += Lanes::short_width;
                continue;
            }
            at += __builtin_ctz(stops);
            if (*at != '"') break;
            raw = std::string_view(start, static_cast<size_t>(at - start));
            p = at + 1;
            return true;
        }
    }
    uint64_t carry = 0;
    // Escapes (ASCII) and multi-byte sequences (no ASCII) never share a
    // byte; each kind is done up to its own mark.
    const char* escapes_done = at;
    const char* sequences_done = at;
    char tail[64];
    for (;; at += 64) {
        const char* block = at;
        unsigned shift = 0;  // the bytes of `block` before `at`
        const size_t left = static_cast<size_t>(end - at);
        if (left == 0) return false;  // still open at the row's end
        if (left < 64) {
            if (end - row >= 64) {
                // The row's last 64 bytes, with the masks shifted to start
                // at `at`: the bits past the row's end are clear.
                block = end - 64;
                shift = static_cast<unsigned>(64 - left);
            } else {
                // A short row: NUL is a control byte, so a string still open
                // at the row's end fails below, and no byte past it is read.
                std::memcpy(tail, at, left);
                std::memset(tail + left, 0, sizeof tail - left);
                block = tail;
            }
        }
        BlockMasks m = Lanes::masks_of(block);
        m.quote >>= shift;
        m.backslash >>= shift;
        m.control >>= shift;
        m.high >>= shift;
        const uint64_t escapes = escaped_bytes(m.backslash, carry);
        const uint64_t quotes = m.quote & ~escapes;
        const uint64_t within = quotes ? (quotes & (0 - quotes)) - 1 : ~uint64_t{0};
        if (m.control & within) return false;
        // Escapes and sequences are checked against the row itself, so one
        // that runs into the next block (or past the row's end) is seen
        // whole. One-letter escapes are settled for the whole block at once;
        // a \u escape (or a bad one) is looked at on its own.
        if (const uint64_t e_within = escapes & within; e_within) {
            escaped = true;
            if (e_within & ~(Lanes::simple_escapes_of(block) >> shift)) {
                for (uint64_t e = e_within; e; e &= e - 1) {
                    const char* letter = at + __builtin_ctzll(e);
                    if (letter < escapes_done) continue;  // the low half of a surrogate pair
                    escapes_done = escape_end(letter, end);
                    if (!escapes_done) return false;
                }
            }
        }
        // The block's bytes up to and with the closing quote: a sequence cut
        // short by the quote fails on it.
        if (const uint64_t checked = quotes ? within | (within + 1) : within; m.high & checked) {
            Utf8Masks u = Lanes::utf8_masks_of(block);
            u.continuation >>= shift;
            u.lead2 >>= shift;
            u.lead3 >>= shift;
            u.lead4 >>= shift;
            u.special >>= shift;
            if ((u.special & checked) == 0) {
                // Every lead here only asks for its continuation bytes: the
                // continuation bytes must be exactly where the leads (and a
                // sequence from the previous block) put them.
                const unsigned __int128 l2 = u.lead2, l3 = u.lead3, l4 = u.lead4;
                const unsigned __int128 expected = l2 << 1 | l3 << 1 | l3 << 2 | l4 << 1 | l4 << 2 | l4 << 3;
                uint64_t carried = sequences_done > at ? (uint64_t{1} << (sequences_done - at)) - 1 : 0;
                if (((static_cast<uint64_t>(expected) | carried) ^ u.continuation) & checked) return false;
                // A sequence running into the next block is checked whole
                // against the row, as a lone one would be.
                if (!quotes && static_cast<uint64_t>(expected >> 64)) {
                    const char* lead = at + 63 - std::countl_zero(u.lead2 | u.lead3 | u.lead4);
                    char32_t code_point;
                    size_t n = text::decode_utf8(std::string_view(lead, static_cast<size_t>(end - lead)), 0, code_point);
                    if (n == 0) return false;
                    sequences_done = lead + n;
                }
            } else {
                for (uint64_t h = m.high & checked & within; h; h &= h - 1) {
                    const char* byte = at + __builtin_ctzll(h);
                    if (byte < sequences_done) continue;  // inside a sequence already checked
                    char32_t code_point;
                    size_t n = text::decode_utf8(std::string_view(byte, static_cast<size_t>(end - byte)), 0, code_point);
                    if (n == 0) return false;
                    sequences_done = byte + n;
                }
            }
        }
        if (quotes) {
            const char* quote = at + __builtin_ctzll(quotes);
            raw = std::string_view(start, static_cast<size_t>(quote - start));
            p = quote + 1;
            return true;
        }
        if (left <= 64) return false;
    }
}

using StringScan = bool (*)(const char* row, const char*& p, const char* end, std::string_view& raw, bool& escaped);

[[gnu::flatten]] bool scan_string_scalar(const char* row, const char*& p, const char* end, std::string_view& raw,
                                         bool& escaped) {
    return scan_string<ScalarLanes>(row, p, end, raw, escaped);
}

#if defined(ZEL_ROW_KEYS_X86)
[[gnu::flatten]] bool scan_string_sse2(const char* row, const char*& p, const char* end, std::string_view& raw,
                                       bool& escaped) {
    return scan_string<Sse2Lanes>(row, p, end, raw, escaped);
}

[[gnu::target("avx2"), gnu::flatten]] bool scan_string_avx2(const char* row, const char*& p, const char* end,
                                                             std::string_view& raw, bool& escaped) {
    return scan_string<Avx2Lanes>(row, p, end, raw, escaped);
}
#endif

StringScan baseline_scan() {
#if defined(ZEL_ROW_KEYS_X86)
    return scan_string_sse2;
#else
    return scan_string_scalar;
#endif
}

StringScan widest_scan() {
#if defined(ZEL_ROW_KEYS_X86)
    static const StringScan scan = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? scan_string_avx2 : scan_string_sse2;
    }();
    return scan;
#else
    return scan_string_scalar;
#endif
}

// Validates one row and reads its keys without building anything. It only
// ever accepts what nlohmann's parser accepts and reads the same keys; on
// anything it does not handle itself (exponents, escapes in the keys it
// reads, deep nesting, errors) it gives up and the parser decides.
class FastRowScanner {
public:
    FastRowScanner(std::string_view text, TranscriptRowKeys& out, StringScan scan)
        : row_(text.data()), p_(text.data()), end_(text.data() + text.size()), out_(out), scan_(scan) {}

    bool run() {
        // Bytes above 0x7F are checked as UTF-8 inside strings, as the
        // parser demands; outside them any such byte fails the grammar.
        if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
        skip_ws();
        if (!value(0, K::key_count, false)) return false;
        skip_ws();
        return p_ == end_;
    }

private:
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool string(std::string_view& raw, bool& escaped) { return scan_(row_, p_, end_, raw, escaped); }

    // A number; `order_id` receives its value when it is a non-negative
    // integer that fits, as the parser would store it.
    bool number(std::optional<uint64_t>* order_id) {
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            if (++p_ == end_) return false;
        }
        const char* digits = p_;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        const char* digits_end = p_;
        bool integer = true;
        if (p_ < end_ && *p_ == '.') {
            integer = false;
            ++p_;
            const char* f = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == f) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;  // may overflow: the parser decides
        if (!order_id) return true;
        if (!integer) {
            order_id->reset();
            return true;
        }
        if (negative) {
            if (digits_end - digits == 1 && *digits == '0') *order_id = 0;
            else order_id->reset();
            return true;
        }
        uint64_t v = 0;
        for (const char* d = digits; d < digits_end; ++d) {
            uint64_t digit = static_cast<uint64_t>(*d - '0');
            if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                order_id->reset();  // too large: a float in the parser
                return true;
            }
            v = v * 10 + digit;
        }
        *order_id = v;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // The character `c`, taken when it is next.
    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    // After a member or an element: a comma and the space around it, taken.
    bool comma() {
        skip_ws();
        if (!take(',')) return false;
        skip_ws();
        return true;
    }

    // One value at `depth`; `key` is the top-level key it belongs to (depth
    // 1), `in_block` tells a value inside the top-level "block" object.
    bool value(int depth, K key, bool in_block, int block_key = -1) {
        if (p_ == end_ || depth >= static_cast<int>(json::max_depth)) return false;
        char c = *p_;
        bool top = depth == 1;
        if (c == '{') {
            ++p_;
            if (depth == 0) out_.is_object = true;
            bool block = top && key == K::block_key;
            skip_ws();
            if (take('}')) return true;
            do {
                if (p_ == end_ || *p_ != '"') return false;
                std::string_view name;
                bool escaped;
                if (!string(name, escaped)) return false;
                K child = K::key_count;
                int child_block = -1;
                if (depth == 0) {
                    if (escaped) return false;
                    child = TranscriptRowKeys::key_of(name);
                    switch (child) {
                        case K::key_count: break;
                        case K::internal_key: out_.internal = false; break;
                        case K::order_id_key: out_.order_id.reset(); break;
                        case K::block_key: out_.block_text = {}; break;
                        default: out_.text[child].reset(); break;
                    }
                } else if (block) {
                    if (escaped) return false;
                    child_block = name == "block_id" ? 0 : name == "blockId" ? 1 : -1;
                    if (child_block >= 0) out_.block_text[child_block].reset();
                }
                skip_ws();
                if (!take(':')) return false;
                skip_ws();
                if (!value(depth + 1, child, block, child_block)) return false;
            } while (comma());
            return take('}');
        }
        if (c == '[') {
            ++p_;
            skip_ws();
            if (take(']')) return true;
            do {
                if (!value(depth + 1, K::key_count, false)) return false;
            } while (comma());
            return take(']');
        }
        if (c == '"') {
            std::string_view raw;
            bool escaped;
            if (!string(raw, escaped)) return false;
            std::optional<std::string>* slot = nullptr;
            if (top && key != K::key_count && key != K::internal_key && key != K::block_key && key != K::order_id_key)
                slot = &out_.text[key];
            else if (depth == 2 && in_block && block_key >= 0)
                slot = &out_.block_text[block_key];
            if (slot) {
                if (escaped) return false;  // the parser unescapes it
                *slot = std::string(raw);
            }
            return true;
        }
        if (c == 't' || c == 'f') {
            bool v = c == 't';
            if (!literal(v ? "true" : "false")) return false;
            if (top && key == K::internal_key) out_.internal = v;
            return true;
        }
        if (c == 'n') return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) return number(top && key == K::order_id_key ? &out_.order_id : nullptr);
        return false;
    }

    const char* row_;
    const char* p_;
    const char* end_;
    TranscriptRowKeys& out_;
    StringScan scan_;
};

}  // namespace

// --- row keys ---------------------------------------------------------------

void TranscriptRowKeys::clear() {
    is_object = false;
    for (auto& t : text) t.reset();
    internal = false;
    block_text = {};
    order_id.reset();
}

TranscriptRowKeys::Key TranscriptRowKeys::key_of(std::string_view name) {
    for (size_t i = 0; i < kKeyNames.size(); ++i)
        if (kKeyNames[i] == name) return static_cast<Key>(i);
    return key_count;
}

TranscriptRowKeys TranscriptRowKeys::from_json(const Json& row) {
    TranscriptRowKeys out;
    if (!row.is_object()) return out;
    out.is_object = true;
    for (size_t i = 0; i < kKeyNames.size(); ++i) {
        auto k = static_cast<Key>(i);
        if (k == internal_key || k == block_key || k == order_id_key) continue;
        auto it = row.find(kKeyNames[i]);
        if (it != row.end() && it->is_string()) out.text[i] = it->get_ref<const std::string&>();
    }
    if (auto it = row.find("internal"); it != row.end() && it->is_boolean()) out.internal = it->get<bool>();
    if (auto it = row.find("block"); it != row.end() && it->is_object()) {
        if (auto b = it->find("block_id"); b != it->end() && b->is_string()) out.block_text[0] = b->get<std::string>();
        if (auto b = it->find("blockId"); b != it->end() && b->is_string()) out.block_text[1] = b->get<std::string>();
    }
    if (auto it = row.find("order_id"); it != row.end()) {
        if (it->is_number_unsigned()) out.order_id = it->get<uint64_t>();
        else if (it->is_number_integer() && it->get<int64_t>() >= 0) out.order_id = static_cast<uint64_t>(it->get<int64_t>());
    }
    return out;
}

bool TranscriptRowKeys::parse(std::string_view text, TranscriptRowKeys& out, std::string* error, Scan scan) {
    out.clear();
    if (scan != Scan::parser) {
        const StringScan strings = scan == Scan::widest     ? widest_scan()
                                   : scan == Scan::baseline ? baseline_scan()
                                                            : scan_string_scalar;
        if (FastRowScanner(text, out, strings).run()) return true;
    }
    out.clear();
    RowKeySax sax{out, error};
    return Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
}

}  // namespace zel::server
