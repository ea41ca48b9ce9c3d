/*
 * Overrides rename() and unlink() for the whole test binary. Each call first counts down the armed
 * counter, then forwards to the next definition the dynamic linker finds. With n armed, calls 1 to
 * n-1 go through, and the n-th raises SIGKILL before its own file operation runs.
 */
#include "support/kill_at_step.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace vesk::test {
namespace {

std::atomic<uint64_t> g_steps_left{0};

// Counts one step; the last one armed never happens.
void step() {
  if (g_steps_left.load() == 0) return;
  if (--g_steps_left == 0) ::raise(SIGKILL);
}

template <class Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void kill_at_file_step(uint64_t n) { g_steps_left = n; }

}  // namespace vesk::test

extern "C" int rename(const char* from, const char* to) noexcept {
  using Fn = int (*)(const char*, const char*);
  // Resolved once, on the first call, and kept in a function-local static.
  static const Fn real = vesk::test::next_definition<Fn>("rename");
  vesk::test::step();
  return real(from, to);
}

extern "C" int unlink(const char* path) noexcept {
  using Fn = int (*)(const char*);
  static const Fn real = vesk::test::next_definition<Fn>("unlink");
  vesk::test::step();
  return real(path);
}
