/*
 * Each of the nine commands here (list, whoami, stop, list-working, doctor, klv-setup, reboot,
 * signoff and stash) ignores any parsed arguments, prints a one-line note naming itself as not
 * available in this build to stderr, and returns exit status 1. A caller or script therefore sees
 * a failure code, never an empty success, whichever of them it runs.
 */
#include "vesk/perch_commands.hpp"

#include <cstdio>

namespace vesk::perch_commands {

int run_list(const cli::Commands::List&) {
  std::fputs("vesk: 'list' is not available in this build yet\n", stderr);
  return 1;
}

int run_whoami() {
  std::fputs("vesk: 'whoami' is not available in this build yet\n", stderr);
  return 1;
}

int run_stop(const cli::Commands::Stop&) {
  std::fputs("vesk: 'stop' is not available in this build yet\n", stderr);
  return 1;
}

int run_list_working(const cli::Commands::ListWorking&) {
  std::fputs("vesk: 'list-working' is not available in this build yet\n", stderr);
  return 1;
}

int run_doctor(const cli::Commands::Doctor&) {
  std::fputs("vesk: 'doctor' is not available in this build yet\n", stderr);
  return 1;
}

int run_klv_setup() {
  std::fputs("vesk: 'klv-setup' is not available in this build yet\n", stderr);
  return 1;
}

int run_reboot(const cli::Commands::Reboot&) {
  std::fputs("vesk: 'reboot' is not available in this build yet\n", stderr);
  return 1;
}

int run_signoff(const cli::Commands::Signoff&) {
  std::fputs("vesk: 'signoff' is not available in this build yet\n", stderr);
  return 1;
}

int run_stash(const cli::Commands::Stash&) {
  std::fputs("vesk: 'stash' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::perch_commands
