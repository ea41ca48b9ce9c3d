/*
 * The _echo-commune command ignores its arguments, prints a not-available note to stderr and
 * returns 1.
 */
#include "vesk/echo_commune.hpp"

#include <cstdio>


namespace vesk::echo_commune {

int run(const cli::Commands::EchoCommune&) {
  std::fputs("vesk: '_echo-commune' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::echo_commune
