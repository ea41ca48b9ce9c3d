// An exclusive advisory lock (flock) on a lock file, held for a scope. The
// lock file is never removed: removing it would let two holders lock two
// different files under one name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace vesk::file_lock {

class FileLock {
 public:
  // Opens (creating, private to the user) and locks the file; waits for the
  // holder. A signal that interrupts the wait ends it with an error.
  static Result<FileLock> acquire(const std::filesystem::path& path);
  // The same without waiting: none while another holder has it.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(fd::UniqueFd fd) : fd_(std::move(fd)) {}
  fd::UniqueFd fd_;  // closing it releases the lock
};

}  // namespace vesk::file_lock
