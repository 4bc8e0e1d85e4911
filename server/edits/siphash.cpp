/*
 * Keyed 64-bit hashing of byte strings. A four-word state seeded from the key takes in the input
 * as little-endian 8-byte words, with a fixed number of rounds after each word, then runs further
 * rounds and XORs its words into the result. The two exported functions differ only in those two
 * round counts.
 */
#include "server/edits/siphash.hpp"

#include <bit>
#include <cstddef>

namespace zel::server::edits {

namespace {

// Bytes in little-endian order, whatever the machine's own order.
uint64_t load_le(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    // Callers pass n from 0 to 8, so every shift stays below 64; with n of 0 the result is 0.
    for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

struct SipState {
    uint64_t v0, v1, v2, v3;

    explicit SipState(SipKey key)
        : v0(key.k0 ^ 0x736f6d6570736575ULL),
          v1(key.k1 ^ 0x646f72616e646f6dULL),
          v2(key.k0 ^ 0x6c7967656e657261ULL),
          v3(key.k1 ^ 0x7465646279746573ULL) {}

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

template <int CompressionRounds, int FinalRounds>
uint64_t siphash(std::string_view bytes, SipKey key) {
    SipState s(key);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    auto compress = [&s](uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < CompressionRounds; ++i) s.round();
        s.v0 ^= m;
    };
    // Leftover bytes go into the final block: with 13 bytes, whole is 8, so one full block is
    // taken in and 5 bytes remain.
    size_t whole = n - n % 8;
    for (size_t i = 0; i < whole; i += 8) compress(load_le(p + i, 8));
    // The last block carries the leftover bytes and, in its top byte, the
    // length modulo 256.
    compress(load_le(p + whole, n - whole) | (uint64_t{n & 0xff} << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < FinalRounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash13(std::string_view bytes, SipKey key) { return siphash<1, 3>(bytes, key); }
uint64_t siphash24(std::string_view bytes, SipKey key) { return siphash<2, 4>(bytes, key); }

}  // namespace zel::server::edits
