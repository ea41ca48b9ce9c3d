#include "hooks/transcript_seen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "common/fd.hpp"
#include "common/json_file.hpp"

namespace vesk::transcript_seen {
namespace {

constexpr size_t CHUNK = 64 * 1024;

// The host's note in a user row when the user interrupts a turn (a tool call
// or a prompt's hooks): the output it threw away leaves no row.
constexpr std::string_view INTERRUPT_NOTE = "[Request interrupted by user";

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

std::string_view text_of(const json_file::Document& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// A whole row whose top-level type is `type`, parsed; none for anything else.
std::optional<json_file::Document> row_of_type(std::string_view line, std::string_view type) {
  auto row = json_file::parse(line);
  if (!row || !row->is_object() || text_of(*row, "type") != type) return std::nullopt;
  return std::move(*row);
}

// A row the host writes for a hook's output: an attachment of a hook_ type.
bool is_hook_row(std::string_view line) {
  if (line.find("\"hook_") == std::string_view::npos) return false;
  const auto row = row_of_type(line, "attachment");
  if (!row) return false;
  const auto attachment = row->find("attachment");
  return attachment != row->end() && attachment->is_object() && text_of(*attachment, "type").starts_with("hook_");
}

bool is_interrupt_note(std::string_view line) {
  return line.find(INTERRUPT_NOTE) != std::string_view::npos && row_of_type(line, "user").has_value();
}

// Judges the rows one at a time as they are read; a row longer than
// MAX_ROW_BYTES is skipped to its line end, never kept.
class RowJudge {
 public:
  explicit RowJudge(std::string_view tag) : tag_(tag) {}

  // Takes the next bytes read; true once the tag is found.
  bool feed(std::string_view bytes) {
    for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(nl + 1)) {
      take(bytes.substr(0, nl));
      end_row();
      if (look.found) return true;
    }
    take(bytes);
    return false;
  }

  // A last row written without its line end yet still counts when it is whole.
  void finish() { end_row(); }

  Look look;

 private:
  void take(std::string_view piece) {
    if (too_long_) return;
    if (row_.size() + piece.size() > MAX_ROW_BYTES) {
      too_long_ = true;
      row_.clear();
      row_.shrink_to_fit();
      return;
    }
    row_.append(piece);
  }

  void end_row() {
    if (!too_long_ && !row_.empty()) judge(row_);
    row_.clear();
    too_long_ = false;
  }

  void judge(std::string_view line) {
    if (line.find(tag_) != std::string_view::npos && row_of_type(line, "attachment")) look.found = true;
    if (!look.host_rows) look.host_rows = is_hook_row(line) || is_interrupt_note(line);
  }

  std::string_view tag_;
  std::string row_;
  bool too_long_ = false;
};

}  // namespace

uint64_t size_now(const fs::path& transcript) {
  struct stat st {};
  const auto file = open_regular(transcript, st);
  return file ? static_cast<uint64_t>(st.st_size) : 0;
}

Look look(const fs::path& transcript, uint64_t offset, std::string_view tag) {
  struct stat st {};
  const auto file = open_regular(transcript, st);
  if (!file) return {};
  RowJudge rows(tag);
  rows.look.transcript = true;
  if (tag.empty()) return rows.look;
  // A transcript shorter than the offset was written anew: its rows all count.
  uint64_t at = static_cast<uint64_t>(st.st_size) < offset ? 0 : offset;
  const uint64_t end = at + MAX_GROWTH;
  std::string chunk(CHUNK, '\0');
  while (at < end) {
    const ssize_t got = read_at(file.get(), chunk.data(), static_cast<size_t>(std::min<uint64_t>(CHUNK, end - at)),
                                static_cast<off_t>(at));
    if (got <= 0) break;
    at += static_cast<uint64_t>(got);
    if (rows.feed(std::string_view(chunk.data(), static_cast<size_t>(got)))) return rows.look;
  }
  rows.finish();
  return rows.look;
}

}  // namespace vesk::transcript_seen
