#include "hooks/transcript_seen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fd.hpp"
#include "common/json_file.hpp"

namespace vesk::transcript_seen {
namespace {

constexpr size_t CHUNK = 64 * 1024;

fd::UniqueFd open_regular(const fs::path& transcript, struct stat& st) {
  fd::UniqueFd file(::open(transcript.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fd::UniqueFd();
  return file;
}

// One whole transcript line: a row of the host's whose type is "attachment".
bool is_attachment_row(std::string_view line) {
  const auto row = json_file::parse(line);
  if (!row || !row->is_object()) return false;
  const auto type = row->find("type");
  return type != row->end() && type->is_string() && type->get_ref<const std::string&>() == "attachment";
}

ssize_t read_at(int fd, char* into, size_t n, off_t at) {
  for (;;) {
    const ssize_t got = ::pread(fd, into, n, at);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

uint64_t size_now(const fs::path& transcript) {
  struct stat st {};
  const auto file = open_regular(transcript, st);
  return file ? static_cast<uint64_t>(st.st_size) : 0;
}

Seen find_attachment(const fs::path& transcript, uint64_t offset, std::string_view tag) {
  struct stat st {};
  const auto file = open_regular(transcript, st);
  if (!file) return Seen::NoTranscript;
  // A transcript shorter than the offset was written anew: its rows all count.
  off_t at = static_cast<uint64_t>(st.st_size) < offset ? 0 : static_cast<off_t>(offset);
  const off_t end = at + static_cast<off_t>(READ_CAP);
  if (tag.empty()) return Seen::No;
  std::string pending;  // the line read so far, not yet ended
  std::string chunk(CHUNK, '\0');
  while (at < end) {
    const ssize_t got = read_at(file.get(), chunk.data(), std::min<size_t>(CHUNK, static_cast<size_t>(end - at)), at);
    if (got <= 0) break;
    at += got;
    size_t scan_from = pending.size();
    pending.append(chunk.data(), static_cast<size_t>(got));
    size_t line_start = 0;
    for (size_t nl; (nl = pending.find('\n', scan_from)) != std::string::npos; line_start = scan_from = nl + 1) {
      const std::string_view line(pending.data() + line_start, nl - line_start);
      if (line.find(tag) != std::string_view::npos && is_attachment_row(line)) return Seen::Yes;
    }
    pending.erase(0, line_start);
  }
  // A last row written without its line end yet still counts when it is whole.
  const bool last_row = pending.find(tag) != std::string::npos && is_attachment_row(pending);
  return last_row ? Seen::Yes : Seen::No;
}

}  // namespace vesk::transcript_seen
