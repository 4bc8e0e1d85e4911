/*
 * Fills buffers from getrandom, retrying until every requested byte is written, and encodes fresh
 * random bytes as URL-safe base64 or lower-case hex.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace zel {

void random_bytes(void* out, size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::getrandom(p + got, size - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        // EINTR: try again. Before the pool is seeded getrandom blocks rather
        // than fail, so there is no weaker fallback to take.
    }
}

std::string random_url_id() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned char bytes[15];
    random_bytes(bytes, sizeof bytes);
    std::string out;
    out.reserve(20);
    for (size_t i = 0; i < sizeof bytes; i += 3) {
        // Each three bytes make a 24-bit value cut into four 6-bit indexes, so 15 bytes give 20
        // characters; bytes 00 00 3F give v = 63 and "AAA_".
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int k = 3; k >= 0; --k) out += alphabet[(v >> (6 * k)) & 63];
    }
    return out;
}

std::string random_hex(size_t bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string raw(bytes, '\0');
    random_bytes(raw.data(), raw.size());
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        // High nibble first: byte 0xa5 becomes "a5".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace zel
