#include "live/touch_loop.hpp"

#include <cstdio>

namespace vesk::touch_loop {

int run(const cli::Commands::TouchWrapper&) {
  std::fputs("vesk: '_touch-wrapper' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::touch_loop
