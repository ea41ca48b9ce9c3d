/*
 * Turns an errno value into an Error whose message prefixes the caller's context, with NotFound
 * for ENOENT.
 */
#include "common/posix_error.hpp"

#include <cerrno>
#include <cstring>

namespace vesk {

std::string errno_text(int err) { return std::strerror(err); }

Error PosixError(std::string_view context, int err) {
  std::string message = context.empty() ? errno_text(err) : std::string(context) + ": " + errno_text(err);
  return Error(std::move(message), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

}  // namespace vesk
