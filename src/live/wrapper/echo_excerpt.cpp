#include "live/wrapper/echo_excerpt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace vesk::echo_excerpt {
namespace {

using json = nlohmann::json;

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

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

struct KeptLine {
  std::string text;
  int64_t epoch = 0;
};

struct KeptLines {
  std::deque<KeptLine> lines;
  uint64_t total = 0;  // sum of (size + 1)
  uint64_t unreadable = 0;
};

// The line's second when it belongs to the excerpt (keep_line).
std::optional<int64_t> kept_line_epoch(std::string_view line, int64_t cursor) {
  const json j = json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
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

Result<KeptLines> read_kept_lines(const fs::path& source, int64_t cursor, int64_t before) {
  std::unique_ptr<FILE, FileCloser> in(std::fopen(source.c_str(), "rbe"));
  if (!in) return io_error(fmt::format("cannot open transcript {}", source.native()), errno);
  KeptLines kept;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&buf, &cap, in.get())) >= 0) {
    std::string_view line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::is_valid(line)) {
      ++kept.unreadable;
      continue;
    }
    const auto epoch = kept_line_epoch(line, cursor);
    if (!epoch || *epoch >= before) continue;
    kept.lines.push_back({std::string(line), *epoch});
    kept.total += line.size() + 1;
  }
  const int err = errno;
  const bool failed = std::ferror(in.get()) != 0;
  std::free(buf);
  // A read error ends the copy: retrying the same read would not move on.
  if (failed) return io_error(fmt::format("cannot read transcript {}", source.native()), err);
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
  auto kept = read_kept_lines(source, cursor, before);
  if (!kept) return kept.error();
  // The newest lines win: whole lines go from the front until the rest fits.
  while (kept->total > cap && !kept->lines.empty()) {
    kept->total -= kept->lines.front().text.size() + 1;
    kept->lines.pop_front();
  }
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
