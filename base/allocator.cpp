#include "base/allocator.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

#include <cstdlib>
#include <cstring>

namespace zel {

// Large buffers come and go with every broadcast of the conversation list (a
// few megabytes of text per update with thousands of conversations), and
// shell output passes through 64 KiB chunks that subscribers free. By default
// the allocator maps a large buffer fresh from the system and unmaps it on
// free, and returns freed heap space above 128 KiB, so every use pays for
// faulting in and zeroing its pages again; beside eight clients that was over
// a third of the server's time. Buffers up to 32 MiB come from the heap
// instead, and up to 128 MiB of freed space is kept for reuse before it is
// returned. An operator's own allocator settings (GLIBC_TUNABLES naming
// glibc.malloc) win.
void tune_allocator() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, "glibc.malloc.")) return;
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace zel
