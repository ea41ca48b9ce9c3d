/*
 * Both poll and setup ignore their arguments, print a not-available note to stderr and return exit
 * status 1.
 */
#include "vesk/poll.hpp"

#include <cstdio>

namespace vesk::poll {

int run_poll(const cli::Commands::Poll&) {
  std::fputs("vesk: 'poll' is not available in this build yet\n", stderr);
  return 1;
}

int run_setup(const cli::Commands::Setup&) {
  std::fputs("vesk: 'setup' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::poll
