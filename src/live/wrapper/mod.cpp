#include "live/wrapper/mod.hpp"

#include <cstdio>

namespace vesk::wrapper {

int run_psyche_wrapper(const cli::Commands::PsycheWrapper&) {
  std::fputs("vesk: '_psyche-wrapper' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::wrapper
