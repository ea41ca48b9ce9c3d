#include "vesk/hooks.hpp"

#include <cstdio>

namespace vesk::hooks {

int run_check() {
  std::fputs("vesk: 'hook-check' is not available in this build yet\n", stderr);
  return 1;
}

int run_prompt() {
  std::fputs("vesk: 'hook-prompt' is not available in this build yet\n", stderr);
  return 1;
}

int run_subagent_start() {
  std::fputs("vesk: 'hook-subagent-start' is not available in this build yet\n", stderr);
  return 1;
}

int run_subagent_stop() {
  std::fputs("vesk: 'hook-subagent-stop' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::hooks
