#include "live/live.hpp"

#include <cstdio>
#include <string>

namespace vesk::live {

int run(const cli::Live& args) {
  const std::string word = "live " + std::string(args.word());
  std::fprintf(stderr, "vesk: '%s' is not available in this build yet\n", word.c_str());
  return 1;
}

}  // namespace vesk::live
