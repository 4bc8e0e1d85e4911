// Secure random bytes and the ids made from them.
#pragma once

#include <cstddef>
#include <string>

namespace zel {

// Fills `out` with bytes from the kernel's secure source (getrandom).
void random_bytes(void* out, size_t size);

// 15 random bytes as 20 URL-safe base64 characters: session and socket ids.
std::string random_url_id();

// `bytes` random bytes as lower-case hexadecimal.
std::string random_hex(size_t bytes);

}  // namespace zel
