// A process killed at an exact step of its work on files: the test binaries
// put their own rename() and unlink() in front of the C library's, and the
// N-th call of either from the moment it is armed ends the process with
// SIGKILL before it happens. Armed in a forked child, it shows what every
// step a kill can cut leaves behind, one run per step.
#pragma once

#include <cstdint>

namespace vesk::test {

// From now on, the n-th rename() or unlink() of this process (n >= 1) kills it
// instead; 0 disarms it.
void kill_at_file_step(uint64_t n);

}  // namespace vesk::test
