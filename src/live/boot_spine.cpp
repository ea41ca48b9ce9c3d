#include "live/boot_spine.hpp"

#include <cstdio>

namespace vesk::boot_spine {

int run_spine_wrapper(const cli::Commands::SpineWrapper&) {
  std::fputs("vesk: '_spine-wrapper' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::boot_spine
