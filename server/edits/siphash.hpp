// SipHash (Aumasson and Bernstein): a keyed 64-bit hash of a byte string.
// The edit ledger names a diff that came without an id by SipHash-1-3 under
// an all-zero key, so the id depends on nothing but the bytes hashed.
#pragma once

#include <cstdint>
#include <string_view>

namespace zel::server::edits {

// The 128-bit key as its two little-endian 64-bit halves (bytes 0-7, 8-15).
struct SipKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

// SipHash-1-3: one compression round per 8-byte block, three to finish.
uint64_t siphash13(std::string_view bytes, SipKey key = {});
// SipHash-2-4, the original parameters.
uint64_t siphash24(std::string_view bytes, SipKey key = {});

}  // namespace zel::server::edits
