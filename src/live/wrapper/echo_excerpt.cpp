#include "live/wrapper/echo_excerpt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>


#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/json_file.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace vesk::echo_excerpt {
namespace {

using json = json_file::Document;

const json* content_of(const json& line) {
  const auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return nullptr;
  const auto content = message->find("content");
  return content == message->end() ? nullptr : &*content;
}

bool block_has_type(const json& block, std::string_view type) {
  if (!block.is_object()) return false;
  const auto t = block.find("type");
  return t != block.end() && t->is_string() && t->get_ref<const std::string&>() == type;
}

// A user line is the user's own words unless it files a tool's answer.
bool keep_user(const json* content) {
  if (content == nullptr) return false;
  if (content->is_string() || content->is_object()) return true;
  if (!content->is_array()) return false;
  for (const auto& block : *content) {
    if (block_has_type(block, "tool_result")) return false;
  }
  return true;
}

// An assistant line counts when it says or thinks something, not when it only
// calls tools.
bool keep_assistant(const json* content) {
  if (content == nullptr || !content->is_array()) return false;
  for (const auto& block : *content) {
    if (block_has_type(block, "text") || block_has_type(block, "thinking")) return true;
  }
  return false;
}

Error io_error(const std::string& what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

struct KeptLine {
  std::string text;
  int64_t epoch = 0;
};

// The line's second when it belongs to the excerpt (keep_line).
std::optional<int64_t> kept_line_epoch(std::string_view line, int64_t cursor) {
  const auto parsed = json_file::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  const auto stamp = j.find("timestamp");
  if (stamp == j.end() || !stamp->is_string()) return std::nullopt;
  const auto seconds = time::parse_rfc3339(stamp->get_ref<const std::string&>());
  if (!seconds || *seconds <= cursor) return std::nullopt;
  const auto type = j.find("type");
  const std::string_view kind =
      type != j.end() && type->is_string() ? std::string_view(type->get_ref<const std::string&>()) : "";
  if (kind == "user" && keep_user(content_of(j))) return seconds;
  if (kind == "assistant" && keep_assistant(content_of(j))) return seconds;
  return std::nullopt;
}

// What one pass keeps: the newest kept lines that fit the cap, oldest first.
// Lines leave the front as soon as they no longer fit, so memory holds the
// cap's worth of lines and one line being read, never the whole transcript.
struct KeptLines {
  std::deque<KeptLine> lines;
  uint64_t total = 0;  // sum of (size + 1)
  uint64_t unreadable = 0;
  uint64_t cap = 0;
  int64_t cursor = 0;
  int64_t before = 0;

  void take(std::string_view line, bool too_long) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that alone exceeds the cap can never be in the excerpt; it must
    // not push the lines before it out.
    if (too_long || line.size() >= cap) return;
    if (!utf8::is_valid(line)) {
      ++unreadable;
      return;
    }
    const auto epoch = kept_line_epoch(line, cursor);
    if (!epoch || *epoch >= before) return;
    lines.push_back({std::string(line), *epoch});
    total += line.size() + 1;
    while (total > cap) {
      total -= lines.front().text.size() + 1;
      lines.pop_front();
    }
  }
};

// Only a regular file is read, and never waited on: a FIFO or a device at the
// transcript's place is an error at once.
Result<fd::UniqueFd> open_transcript(const fs::path& source) {
  fd::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in) return io_error(fmt::format("cannot open transcript {}", source.native()), errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return io_error(fmt::format("cannot read transcript {}", source.native()), errno);
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("transcript {} is not a regular file", source.native()), ErrorKind::Io);
  }
  return in;
}

// Fills `kept` (empty, its cap and bounds set) from the transcript.
Result<KeptLines> read_kept_lines(const fs::path& source, KeptLines kept) {
  auto in = open_transcript(source);
  if (!in) return in.error();
  const auto deadline = std::chrono::steady_clock::now() + READ_TIME_LIMIT;
  const uint64_t cap = kept.cap;
  std::string line;  // never longer than the cap
  bool too_long = false;
  // The rest of a line that no longer fits the cap is not kept.
  const auto add = [&](std::string_view piece) {
    if (too_long) return;
    if (piece.size() > cap - line.size()) {
      too_long = true;
      line.clear();
      return;
    }
    line.append(piece);
  };
  char buf[65536];
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Error(fmt::format("reading transcript {} took longer than {} s", source.native(), READ_TIME_LIMIT.count()),
                   ErrorKind::Io);
    }
    const ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the copy: retrying the same read would not move on.
    if (n < 0) return io_error(fmt::format("cannot read transcript {}", source.native()), errno);
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      add(chunk.substr(0, nl));
      kept.take(line, too_long);
      line.clear();
      too_long = false;
    }
    add(chunk);
  }
  if (!line.empty() || too_long) kept.take(line, too_long);
  return kept;
}

Status write_all(int fd, std::string_view bytes) {
  errno = 0;
  if (!fd::write_all(fd, bytes)) return io_error("cannot write excerpt", errno != 0 ? errno : EIO);
  return {};
}

}  // namespace

bool keep_line(std::string_view line, int64_t cursor) { return kept_line_epoch(line, cursor).has_value(); }

Result<ExcerptCounts> extract_excerpt(const fs::path& source, const fs::path& destination, int64_t cursor,
                                      uint64_t cap, int64_t before) {
  // The newest lines win: whole lines go from the front until the rest fits.
  auto kept = read_kept_lines(source, KeptLines{{}, 0, 0, cap, cursor, before});
  if (!kept) return kept.error();
  fd::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return io_error(fmt::format("cannot create excerpt {}", destination.native()), errno);
  ExcerptCounts counts;
  counts.lines_unreadable = kept->unreadable;
  for (auto& line : kept->lines) {
    line.text.push_back('\n');
    if (auto st = write_all(out.get(), line.text); !st) return st.error();
    counts.bytes_written += line.text.size();
    ++counts.lines_written;
    counts.newest_epoch = std::max(counts.newest_epoch, line.epoch);
  }
  return counts;
}

ExcerptSource excerpt_source_from(const Result<ExcerptCounts>& result) {
  if (result) return ExcerptSource{ExcerptSource::Kind::Ok, *result, {}};
  if (result.error().kind == ErrorKind::NotFound) return ExcerptSource{ExcerptSource::Kind::Missing, {}, {}};
  return ExcerptSource{ExcerptSource::Kind::IoErr, {}, result.error().message};
}

ExcerptTag excerpt_source_tag(const ExcerptSource& source) {
  switch (source.kind) {
    case ExcerptSource::Kind::Ok:
      return {source.counts.bytes_written, source.counts.lines_written, source.counts.lines_unreadable, "ok"};
    case ExcerptSource::Kind::Missing:
      return {0, 0, 0, "missing"};
    case ExcerptSource::Kind::IoErr:
      break;
  }
  return {0, 0, 0, "io_err"};
}

}  // namespace vesk::echo_excerpt
