// Process-wide allocator settings, applied once at start-up.
#pragma once

#include <cstddef>

namespace zel {

// Keeps large buffers on the heap and freed memory in the process, so buffers
// that come and go all the time do not fault in fresh pages on every use.
// Does nothing when GLIBC_TUNABLES names glibc.malloc settings of its own.
// Call before any threads start.
void tune_allocator();

// Asks for huge pages behind the whole 2 MiB pages of a large buffer that is
// about to be filled for the first time (a table sized once): one fault and
// one TLB entry per 2 MiB instead of per 4 KiB. Only advice; a kernel that
// declines leaves the buffer as it is.
void advise_huge_pages(const void* data, std::size_t bytes);

}  // namespace zel
