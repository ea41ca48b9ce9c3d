// For tests that time how work grows with its input.
#pragma once

#include <malloc.h>

namespace vesk::test {

// Every parse frees what it built, and the allocator hands large freed blocks
// back to the kernel: the next parse would pay page faults for the memory of
// the last one, more so the larger it was and the busier the machine. Kept,
// the time measured is the code's own work. Lasts for the whole process.
inline void keep_freed_memory() {
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

}  // namespace vesk::test
