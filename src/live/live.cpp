#include "live/live.hpp"

#include <cstdio>
#include <string>
#include <variant>

#include "live/pick_spec.hpp"

namespace vesk::live {

int run(const cli::Live& args) {
  if (const auto* v = std::get_if<cli::Live::PickSpec>(&args.value)) return pick_spec::run(*v);
  const std::string word = "live " + std::string(args.word());
  std::fprintf(stderr, "vesk: '%s' is not available in this build yet\n", word.c_str());
  return 1;
}

}  // namespace vesk::live
