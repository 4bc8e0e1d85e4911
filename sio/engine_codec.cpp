/*
 * Encodes and decodes Engine.IO packets for both transports without doing I/O. WebSocket frames go
 * through decode_frame and encode_text. Polling bodies are split by decode_payload, which hands
 * each separator-delimited piece to decode_text_packet, and are built up by repeated
 * append_to_payload calls. Binary messages inside a polling body travel as "b" plus base64, so the
 * encoder and the table-driven decoder here serve both the payload paths and the public base64
 * functions.
 */
#include "sio/engine_codec.hpp"

#include <array>
#include <cstdint>

namespace zel::sio::eio {
namespace {

constexpr char kSeparator = '\x1e';
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;

// Maps each byte to its 6-bit value in kAlphabet; every other byte, '=' included, stays kInvalid,
// so one lookup both decodes and validates.
constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr auto kDecodeTable = make_decode_table();

bool is_type_digit(char c) { return c >= '0' && c <= '6'; }

// One packet of a text encoding: a type digit and its data, or "b" + base64 for
// a binary message. Node's Engine.IO server accepts the latter in WebSocket text
// frames too, so we do as well.
Result<Packet> decode_text_packet(std::string_view text) {
    // An empty piece, such as the one after a trailing separator in a polling body, is rejected
    // here.
    if (text.empty()) return fail("empty packet");
    const char c = text.front();
    if (c == 'b') {
        auto bytes = base64_decode(text.substr(1));
        if (!bytes) return fail(std::move(bytes.error()).context("bad binary packet"));
        return Packet{PacketType::message, true, std::move(*bytes)};
    }
    if (!is_type_digit(c)) return fail("unknown packet type");
    // The cast is valid for each digit '0' through '6' because each is a PacketType enumerator;
    // the rest of the text, possibly empty, is the data.
    return Packet{static_cast<PacketType>(c), false, std::string(text.substr(1))};
}

void append_base64(std::string& out, std::string_view bytes) {
    const std::size_t n = bytes.size();
    const std::size_t start = out.size();
    // Output grows by four characters per started 3-byte group: 4 bytes give (4+2)/3*4 = 8
    // characters.
    out.resize(start + (n + 2) / 3 * 4);
    char* dst = out.data() + start;
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form one 24-bit value split into four 6-bit indices, most significant first.
        const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
        *dst++ = kAlphabet[(v >> 18) & 63];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = kAlphabet[(v >> 6) & 63];
        *dst++ = kAlphabet[v & 63];
    }
    // A tail of one byte yields two characters plus "==", a tail of two yields three plus "="; the
    // missing low bytes count as zero.
    if (const std::size_t rest = n - i; rest > 0) {
        uint32_t v = uint32_t{src[i]} << 16;
        if (rest == 2) v |= uint32_t{src[i + 1]} << 8;
        *dst++ = kAlphabet[(v >> 18) & 63];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *dst++ = '=';
    }
}

}  // namespace

Result<Packet> decode_frame(std::string frame, bool binary) {
    // A binary frame is a message whose data are the frame bytes, untouched.
    if (binary) return Packet{PacketType::message, true, std::move(frame)};
    // Empty text, "b" plus base64 and unknown type characters all go through the general text
    // decoder, which either fails or copies the data.
    if (frame.empty() || !is_type_digit(frame.front())) return decode_text_packet(frame);
    // The data stay in the frame's buffer: a WebSocket message may be large.
    const auto type = static_cast<PacketType>(frame.front());
    frame.erase(0, 1);
    return Packet{type, false, std::move(frame)};
}

std::string encode_text(const Packet& packet) {
    std::string out;
    out.reserve(1 + packet.data.size());
    out.push_back(static_cast<char>(packet.type));
    out += packet.data;
    return out;
}

Result<std::vector<Packet>> decode_payload(std::string_view body) {
    // An empty body fails rather than yielding zero packets.
    if (body.empty()) return fail("empty payload");
    std::vector<Packet> packets;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = body.find(kSeparator, pos);
        const std::string_view piece =
            body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        auto packet = decode_text_packet(piece);
        if (!packet) {
            // The error names the zero-based index of the failing piece, and nothing decoded
            // before it is returned.
            return fail(std::move(packet.error()).context("bad packet " + std::to_string(packets.size()) + " in payload"));
        }
        packets.push_back(std::move(*packet));
        // The last piece runs to the end of the body, so a body with no separator is one packet.
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return packets;
}

void append_to_payload(std::string& body, PacketType type, bool binary, std::string_view data) {
    // The separator goes only between packets, never before the first or after the last.
    if (!body.empty()) body.push_back(kSeparator);
    if (binary) {
        // Reserves room for the 'b' marker plus the exact base64 length before appending.
        body.reserve(body.size() + 1 + (data.size() + 2) / 3 * 4);
        body.push_back('b');
        append_base64(body, data);
    } else {
        body.reserve(body.size() + 1 + data.size());
        body.push_back(static_cast<char>(type));
        body += data;
    }
}

void append_to_payload(std::string& body, PacketType type, bool binary, std::span<const std::string_view> parts) {
    size_t size = 0;
    for (auto part : parts) size += part.size();
    if (binary) {
        // Base64 runs over the whole message, across the parts' seams.
        std::string bytes;
        bytes.reserve(size);
        for (auto part : parts) bytes += part;
        append_to_payload(body, type, true, bytes);
        return;
    }
    // Text parts are written straight into the body after one separator and one type digit, with
    // room reserved for their total size.
    if (!body.empty()) body.push_back(kSeparator);
    body.reserve(body.size() + 1 + size);
    body.push_back(static_cast<char>(type));
    for (auto part : parts) body += part;
}

void append_to_payload(std::string& body, const Packet& packet) {
    append_to_payload(body, packet.type, packet.binary, packet.data);
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    // Only padded base64 is accepted; an empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return fail("base64 length is not a multiple of 4");
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // A non-empty text here has at least four characters, so looking one back is in range;
        // "==" means the last group holds one byte, a single '=' two.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string out;
    // Exact output size: "QUJD" gives 3 bytes, "QQ==" gives 4/4*3 - 2 = 1.
    out.resize(text.size() / 4 * 3 - padding);
    char* dst = out.data();
    // Full groups stop before a padded last group, which is decoded separately below.
    const std::size_t full = text.size() - (padding ? 4 : 0);
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < full; i += 4) {
        const int8_t a = kDecodeTable[src[i]], b = kDecodeTable[src[i + 1]];
        const int8_t c = kDecodeTable[src[i + 2]], d = kDecodeTable[src[i + 3]];
        // kInvalid is negative, so OR-ing the four lookups is negative whenever any character is
        // outside the alphabet, including '=' inside a full group.
        if ((a | b | c | d) < 0) return fail("invalid base64 character");
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        *dst++ = static_cast<char>(v >> 16);
        *dst++ = static_cast<char>(v >> 8);
        *dst++ = static_cast<char>(v);
    }
    if (padding) {
        const unsigned char* q = src + full;
        const int8_t a = kDecodeTable[q[0]], b = kDecodeTable[q[1]];
        // With two '=' only two characters carry data, so the third index is taken as zero and the
        // group yields one byte.
        const int8_t c = padding == 1 ? kDecodeTable[q[2]] : int8_t{0};
        if ((a | b | c) < 0) return fail("invalid base64 character");
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
        *dst++ = static_cast<char>(v >> 16);
        if (padding == 1) *dst++ = static_cast<char>(v >> 8);
    }
    return out;
}

}  // namespace zel::sio::eio
