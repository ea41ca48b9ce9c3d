/*
 * send, ring and reply each ignore their parsed arguments, print a not-available note naming the
 * command to stderr, and return exit status 1, so no message is ever sent.
 */
#include "vesk/send.hpp"

#include <cstdio>

namespace vesk::send {

int run_send(const cli::Commands::Send&) {
  std::fputs("vesk: 'send' is not available in this build yet\n", stderr);
  return 1;
}

int run_ring(const cli::Commands::Ring&) {
  std::fputs("vesk: 'ring' is not available in this build yet\n", stderr);
  return 1;
}

int run_reply(const cli::Commands::Reply&) {
  std::fputs("vesk: 'reply' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::send
