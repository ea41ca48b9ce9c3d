/*
 * Keeps each line waiting for a perch as its own file in the perch's handover directory. put
 * writes a file atomically, optionally opening it with a "row N" line. waiting lists the files
 * sorted by name, deleting temporaries whose writer has ended. read gives the text without that
 * row line, while row_of reads only the file's head to learn the row. remove and set_aside take a
 * file out of the queue.
 */
#include "road/handover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/file_replace.hpp"
#include "common/process.hpp"
#include "common/veskery.hpp"

namespace vesk::handover {

// Only the exact text "1" counts; an empty value or "true" does not.
bool asked() {
  const char* value = std::getenv(HANDOVER_ENV);
  return value != nullptr && std::string_view(value) == "1";
}

namespace {

// The store's test seam (STORE_DELAY_ENV): whole milliseconds, at most a minute.
void delay_for_test() {
  const char* text = std::getenv(STORE_DELAY_ENV);
  // The delay applies only when a handover is asked and the variable holds text.
  if (text == nullptr || *text == '\0' || !asked()) return;
  char* end = nullptr;
  const unsigned long ms = std::strtoul(text, &end, 10);
  // Trailing text, zero or more than 60000 skip the sleep: "250" sleeps 250 ms, "250ms" does not
  // sleep.
  if (*end != '\0' || ms == 0 || ms > 60000) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

namespace {

constexpr std::string_view ROW_OPENING = "row ";
// The longest first line that names a row: "row " and a row id.
constexpr size_t ROW_LINE_MOST = 32;

// The row a file's text opens with, and where its line begins.
std::optional<std::pair<int64_t, size_t>> row_opening(std::string_view text) {
  if (!text.starts_with(ROW_OPENING)) return std::nullopt;
  const size_t end = text.find('\n');
  // The LF must lie within the first 32 bytes, so a long or unterminated first line names no row.
  if (end == std::string_view::npos || end > ROW_LINE_MOST) return std::nullopt;
  int64_t row = 0;
  const char* first = text.data() + ROW_OPENING.size();
  const auto [stop, err] = std::from_chars(first, text.data() + end, row);
  // The digits must run right up to the LF and be positive: "row 42\nhi" gives row 42 and an
  // offset of 7, where "hi" begins.
  if (err != std::errc() || stop != text.data() + end || row <= 0) return std::nullopt;
  return std::make_pair(row, end + 1);
}

}  // namespace

Result<Line> put(const fs::path& perch, std::string_view line, std::optional<int64_t> row) {
  // The size is checked before anything is created on disk.
  if (line.size() > LINE_LIMIT) return Error(fmt::format("a line of {} bytes is past {} bytes", line.size(), LINE_LIMIT));
  const fs::path dir = veskery::handover_dir_in(perch);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(fmt::format("{}: {}", dir.native(), std::strerror(errno)));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch is clamped to a stamp of 0.
  const auto stamp = static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  const fs::path file = veskery::handover_file_in(dir, stamp, static_cast<uint32_t>(::getpid()));
  // With row 7 the file holds "row 7\n" followed by the line.
  const std::string text = row ? fmt::format("{}{}\n{}", ROW_OPENING, *row, line) : std::string(line);
  if (auto written = veskery::atomic_write_string(file, text); !written) return written.error();
  // Runs after the file is in place, so a test can see the line waiting during the pause.
  delay_for_test();
  return Line{file.filename().native(), file};
}

namespace {

// A poll killed during its write leaves the temporary file; its name carries
// the writer's pid, and a writer that has ended will never finish it. A pid
// taken over by another process keeps its litter, which costs nothing.
bool is_litter(std::string_view name) {
  const auto target = file_replace::target_of_temporary(name);
  const auto writer = target ? veskery::handover_file_writer(*target) : std::nullopt;
  return writer && !process::is_process_alive(*writer);
}

}  // namespace

std::vector<Line> waiting(const fs::path& perch) {
  std::vector<Line> lines;
  std::error_code ec;
  // A missing directory or a failed step ends the scan with whatever was gathered so far, possibly
  // nothing.
  for (fs::directory_iterator it(veskery::handover_dir_in(perch), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (veskery::is_handover_file_name(name)) {
      lines.push_back({std::move(name), it->path()});
    } else if (is_litter(name)) {
      ::unlink(it->path().c_str());
    }
  }
  // Directory order is unspecified, so the result is sorted by name.
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.name < b.name; });
  return lines;
}

Result<std::string> read(const Line& line) {
  // The size cap leaves room for the line plus its row opening.
  auto text = veskery::read_file(line.file, {static_cast<size_t>(LINE_LIMIT + ROW_LINE_MOST), false});
  if (!text) return text;
  if (const auto opening = row_opening(*text)) text->erase(0, opening->second);
  return text;
}

std::optional<int64_t> row_of(const Line& line) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from blocking on a FIFO.
  fd::UniqueFd file(::open(line.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return std::nullopt;
  // 33 bytes hold the longest accepted row line together with its LF.
  char head[ROW_LINE_MOST + 1];
  ssize_t got = 0;
  do {
    got = ::read(file.get(), head, sizeof head);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  const auto opening = row_opening(std::string_view(head, static_cast<size_t>(got)));
  if (!opening) return std::nullopt;
  return opening->first;
}

std::set<int64_t> rows_waiting(const fs::path& perch) {
  std::set<int64_t> rows;
  for (const auto& line : waiting(perch)) {
    if (const auto row = row_of(line)) rows.insert(*row);
  }
  return rows;
}

Status remove(const Line& line) {
  // A file that is already gone counts as removed.
  if (::unlink(line.file.c_str()) == 0 || errno == ENOENT) return {};
  return Error(fmt::format("{}: {}", line.file.native(), std::strerror(errno)));
}

// Only success is reported; the new name carries the current time in seconds.
bool set_aside(const Line& line) {
  return file_replace::set_aside(line.file, veskery::handover_set_aside_file(line.file, veskery::now_epoch_secs()))
      .ok();
}

}  // namespace vesk::handover
