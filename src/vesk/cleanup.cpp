/*
 * Prints a not-available note to stderr and returns exit status 1, ignoring its arguments.
 */
#include "vesk/cleanup.hpp"

#include <cstdio>

namespace vesk::cleanup {

int run(const cli::Commands::CleanupSession&) {
  std::fputs("vesk: 'cleanup-session' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::cleanup
