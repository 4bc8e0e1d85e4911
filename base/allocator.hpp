// Process-wide allocator settings, applied once at start-up.
#pragma once

namespace zel {

// Keeps large buffers on the heap and freed memory in the process, so buffers
// that come and go all the time do not fault in fresh pages on every use.
// Does nothing when GLIBC_TUNABLES names glibc.malloc settings of its own.
// Call before any threads start.
void tune_allocator();

}  // namespace zel
