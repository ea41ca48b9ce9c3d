// Reading the host's transcript a row at a time, bounded: only a regular file
// is opened (never a pipe or a device that could hold the reader), a read
// goes a chunk at a time, and a row longer than its reader's bound is never
// held whole: a pasted prompt or a tool's output may take megabytes, and a
// planted file may be one endless line. Used by transcript_seen, which
// judges the rows.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/json_top.hpp"

namespace vesk::transcript_rows {

namespace fs = std::filesystem;

inline constexpr size_t CHUNK = 64 * 1024;

// The file open for reading when it is a regular one (`st` its state), else
// an empty descriptor.
fd::UniqueFd open_regular(const fs::path& transcript, struct stat& st);

// Up to `n` bytes at `at`, retried on EINTR.
ssize_t read_at(int fd, char* into, size_t n, off_t at);

// Hands [from, to) of the file to `take` a chunk at a time, until it says it
// has what it looks for; true when it did.
template <class Take>
bool read_chunks(int fd, uint64_t from, uint64_t to, Take take) {
  std::string chunk(CHUNK, '\0');
  while (from < to) {
    const auto want = static_cast<size_t>(to - from < CHUNK ? to - from : CHUNK);
    const ssize_t got = read_at(fd, chunk.data(), want, static_cast<off_t>(from));
    if (got <= 0) return false;
    from += static_cast<uint64_t>(got);
    if (take(std::string_view(chunk.data(), static_cast<size_t>(got)))) return true;
  }
  return false;
}

// Where the first row of [from, to) that holds any of `needles` begins; none
// when no row does. Searched as raw bytes, far faster than rows are judged,
// so that a reader looking for a few rows of a long file judges only from
// the first of them on.
std::optional<uint64_t> first_row_holding(int fd, uint64_t from, uint64_t to, const std::vector<std::string>& needles);

// The fields a transcript row is placed in the conversation by: its own and
// its parent's id, its type, the API message an answer's row is one of (an
// answer with several tool calls is one row a call), and what marks a user
// row as a tool call's result.
inline json_top::Fields row_fields() {
  return json_top::Fields({"uuid", "parentUuid", "type", "subtype", "isSidechain", "message.id", "toolUseResult",
                           "sourceToolAssistantUUID"});
}

// One row as a RowStream hands it on: its text when it is at most the
// bound, and its top-level fields, read whatever its length (when asked for).
struct RowView {
  std::optional<std::string_view> text;
  const json_top::Fields& top;
};

// Splits what is read into rows and hands each to `judge`, until it says it
// found what it looks for (true): its text when it is at most `max_row` bytes
// (a longer one is skipped to its line end, never kept), and, with `fields`,
// its top-level fields, read whatever its length.
template <class Judge>
class RowStream {
 public:
  RowStream(size_t max_row, Judge judge, bool fields = true)
      : max_row_(max_row), judge_(std::move(judge)), fields_(fields), top_(row_fields()) {}

  bool feed(std::string_view bytes) {
    for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(nl + 1)) {
      take(bytes.substr(0, nl));
      if (end_row()) return true;
    }
    take(bytes);
    return false;
  }

  bool finish() { return end_row(); }

 private:
  void take(std::string_view piece) {
    if (piece.empty()) return;
    started_ = true;
    if (fields_) top_.feed(piece);
    if (too_long_) return;
    if (row_.size() + piece.size() > max_row_) {
      too_long_ = true;
      std::string().swap(row_);
      return;
    }
    row_.append(piece);
  }

  bool end_row() {
    bool found = false;
    if (started_) {
      if (fields_) top_.finish();
      std::optional<std::string_view> text;
      if (!too_long_) text = std::string_view(row_);
      found = judge_(RowView{text, top_});
    }
    row_.clear();
    too_long_ = false;
    started_ = false;
    top_.reset();
    return found;
  }

  size_t max_row_;
  Judge judge_;
  bool fields_;
  json_top::Fields top_;
  std::string row_;
  bool too_long_ = false;
  bool started_ = false;
};

}  // namespace vesk::transcript_rows
