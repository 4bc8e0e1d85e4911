// gzip (RFC 1952) with zlib: one whole buffer in, one gzip stream out.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zel::gzip {

// Appends the gzip stream of `data`, compressed at `level` (0-9; 1 is the
// fastest that still compresses), to `out`. The header carries no name or
// time. A zlib failure is an error; `out` keeps what it held before.
Result<> append_compressed(std::string& out, std::string_view data, int level);

// The bytes of one whole gzip stream (what a test or a client does with it).
Result<std::string> decompress(std::string_view stream);

}  // namespace zel::gzip
