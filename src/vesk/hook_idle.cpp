/*
 * Prints a not-available note for hook-idle to stderr and returns 1.
 */
#include "vesk/hook_idle.hpp"

#include <cstdio>

namespace vesk::hook_idle {

int run() {
  std::fputs("vesk: 'hook-idle' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::hook_idle
