// The fake background wrapper of tests/fakes/fake-vesk-wrapper, installed
// under the name `vesk` in a test directory, and a way to end what it started.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/process.hpp"
#include "support/files.hpp"
#include "support/child.hpp"

namespace vesk::test {

// <dir>/vesk, a copy of the fake wrapper.
inline std::filesystem::path install_fake_vesk(const std::filesystem::path& dir) {
  const std::filesystem::path exe = dir / "vesk";
  write_text_file(exe, read_text_file(std::filesystem::path(VESK_TEST_HELPERS_DIR) / "fake-vesk-wrapper"), true);
  return exe;
}

// Ends a detached process by its pid and waits (bounded) until it is gone.
inline bool end_detached(uint32_t pid) {
  if (pid < 2 || !process::is_process_alive(pid)) return true;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  return eventually([&] { return !process::is_process_alive(pid); }, std::chrono::seconds(5));
}

}  // namespace vesk::test
