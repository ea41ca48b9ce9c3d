// Owning wrapper for a POSIX file descriptor: closes it exactly once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk::fd {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; the caller now owns the descriptor.
  int release();
  // Closes the held descriptor (if any) and takes ownership of `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of the bytes, retrying interrupted and partial writes; false
// when the descriptor stops taking them.
bool write_all(int fd, std::string_view bytes);

// Reads the descriptor to its end, retrying interrupted reads. More than
// `limit` bytes is an error of kind InvalidData ("larger than N bytes"); a
// failed read is the system's text alone (the caller names the source).
// `expected`: the size the caller knows the input to have (a regular file's),
// reserved at once so that a large file is held once, not grown by doubling.
Result<std::string> read_all(int fd, size_t limit = std::numeric_limits<size_t>::max(), size_t expected = 0);

// Waits until the directory's entries (a file created or renamed in it) are on
// disk. Best effort: a directory that cannot be opened or synced is left as is.
void sync_dir(const std::filesystem::path& dir);

}  // namespace vesk::fd
