/*
 * The plugin-session-start command prints a not-available note to stderr and returns exit status
 * 1.
 */
#include "vesk/plugin_session_start.hpp"

#include <cstdio>

namespace vesk::plugin_session_start {

int run() {
  std::fputs("vesk: 'plugin-session-start' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::plugin_session_start
