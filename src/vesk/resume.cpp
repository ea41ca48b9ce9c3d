/*
 * session-resume prints a not-available note to stderr and returns 1.
 */
#include "vesk/resume.hpp"

#include <cstdio>

namespace vesk::resume {

int run() {
  std::fputs("vesk: 'session-resume' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::resume
