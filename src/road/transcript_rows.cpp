#include "road/transcript_rows.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vesk::transcript_rows {

fd::UniqueFd open_regular(const fs::path& transcript, struct stat& st) {
  fd::UniqueFd file(::open(transcript.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fd::UniqueFd();
  return file;
}

ssize_t read_at(int fd, char* into, size_t n, off_t at) {
  for (;;) {
    const ssize_t got = ::pread(fd, into, n, at);
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::optional<uint64_t> first_row_holding(int fd, uint64_t from, uint64_t to,
                                          const std::vector<std::string>& needles) {
  size_t longest = 0;
  for (const auto& needle : needles) longest = std::max(longest, needle.size());
  if (longest == 0) return std::nullopt;
  // The window keeps the tail of the bytes before each chunk, back to the
  // last line end, up to a needle's length: a needle split between two
  // reads is still found, and its row's start still known.
  std::string window;
  uint64_t window_at = from;  // the file offset of window[0]
  uint64_t row_start = from;
  std::optional<uint64_t> found;
  read_chunks(fd, from, to, [&](std::string_view bytes) {
    window.append(bytes);
    size_t hit = std::string::npos;
    for (const auto& needle : needles) {
      if (needle.empty()) continue;
      hit = std::min(hit, window.find(needle));
    }
    if (hit != std::string::npos) {
      const size_t nl = window.rfind('\n', hit);
      found = nl == std::string::npos ? row_start : window_at + nl + 1;
      return true;
    }
    if (const size_t nl = window.rfind('\n'); nl != std::string::npos) row_start = window_at + nl + 1;
    const size_t keep = std::min(window.size(), longest - 1);
    window_at += window.size() - keep;
    window.erase(0, window.size() - keep);
    return false;
  });
  return found;
}

}  // namespace vesk::transcript_rows
