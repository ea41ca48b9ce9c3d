/*
 * Takes an exclusive flock on a lock file, either waiting for it or giving up at once, and returns
 * a FileLock that keeps the open descriptor, and so the lock, for its lifetime.
 */
#include "common/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vesk::file_lock {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  fd::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error(fmt::format("{}: {}", path.native(), std::strerror(errno)), ErrorKind::Io);
  if (::flock(fd.get(), LOCK_EX) != 0) {
    return Error(fmt::format("{}: {}", path.native(), std::strerror(errno)), ErrorKind::Io);
  }
  return FileLock(std::move(fd));
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  fd::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error(fmt::format("{}: {}", path.native(), std::strerror(errno)), ErrorKind::Io);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(std::move(fd)));
  // EWOULDBLOCK means another holder has the lock, which is an empty optional rather than an
  // error; any other failure is an error.
  if (errno == EWOULDBLOCK) return std::optional<FileLock>();
  return Error(fmt::format("{}: {}", path.native(), std::strerror(errno)), ErrorKind::Io);
}

}  // namespace vesk::file_lock
