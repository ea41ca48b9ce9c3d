#include "road/handover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/veskery.hpp"

namespace vesk::handover {

bool asked() {
  const char* value = std::getenv(HANDOVER_ENV);
  return value != nullptr && std::string_view(value) == "1";
}

Status put(const fs::path& perch, std::string_view line) {
  if (line.size() > LINE_LIMIT) return Error(fmt::format("a line of {} bytes is past {} bytes", line.size(), LINE_LIMIT));
  const fs::path dir = veskery::handover_dir_in(perch);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(fmt::format("{}: {}", dir.native(), std::strerror(errno)));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto stamp = static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  const fs::path file = veskery::handover_file_in(dir, stamp, static_cast<uint32_t>(::getpid()));
  return veskery::atomic_write_string(file, line);
}

std::vector<Line> waiting(const fs::path& perch) {
  std::vector<Line> lines;
  std::error_code ec;
  for (fs::directory_iterator it(veskery::handover_dir_in(perch), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (veskery::is_handover_file_name(name)) lines.push_back({std::move(name), it->path()});
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.name < b.name; });
  return lines;
}

Result<std::string> read(const Line& line) {
  return veskery::read_file(line.file, {static_cast<size_t>(LINE_LIMIT), false});
}

Status remove(const Line& line) {
  if (::unlink(line.file.c_str()) == 0 || errno == ENOENT) return {};
  return Error(fmt::format("{}: {}", line.file.native(), std::strerror(errno)));
}

bool set_aside(const Line& line) {
  const fs::path aside = veskery::handover_set_aside_file(line.file, veskery::now_epoch_secs());
  return ::rename(line.file.c_str(), aside.c_str()) == 0;
}

}  // namespace vesk::handover
