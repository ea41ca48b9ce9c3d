#include "road/transcript_seen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "common/fd.hpp"
#include "common/json_file.hpp"
#include "common/strings.hpp"
#include "road/prompt_rows.hpp"

namespace vesk::transcript_seen {
namespace {

constexpr size_t CHUNK = 64 * 1024;

// The host's note in a user row when the user interrupts a turn (a tool call
// or a prompt's hooks): the output it threw away leaves no row.
constexpr std::string_view INTERRUPT_NOTE = "[Request interrupted by user";

// The operation of a `queue-operation` row when the user pulls the queued
// prompts back into the input: their hooks' output goes with them.
constexpr std::string_view PULL_BACK = "popAll";

// The host's note when another UserPromptSubmit hook blocks the prompt: the
// output of ours is thrown away with it.
constexpr std::string_view BLOCKED_NOTE = "UserPromptSubmit operation blocked by hook";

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

// Hands [from, to) of the file to `take` a chunk at a time, until it says it
// has what it looks for; true when it did.
template <class Take>
bool read_chunks(int fd, uint64_t from, uint64_t to, Take take) {
  std::string chunk(CHUNK, '\0');
  while (from < to) {
    const ssize_t got =
        read_at(fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(CHUNK, to - from)), static_cast<off_t>(from));
    if (got <= 0) return false;
    from += static_cast<uint64_t>(got);
    if (take(std::string_view(chunk.data(), static_cast<size_t>(got)))) return true;
  }
  return false;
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

// The event of a row the host writes for a hook's output (an attachment of a
// hook_ type); none for any other row.
std::optional<std::string> hook_event_of(std::string_view line) {
  const auto row = row_of_type(line, "attachment");
  if (!row) return std::nullopt;
  const auto attachment = row->find("attachment");
  if (attachment == row->end() || !attachment->is_object() || !text_of(*attachment, "type").starts_with("hook_")) {
    return std::nullopt;
  }
  return std::string(text_of(*attachment, "hookEvent"));
}

bool is_hook_row(std::string_view line) {
  return line.find("\"hook_") != std::string_view::npos && hook_event_of(line).has_value();
}

// A hook's row of `event` (empty: of either event that hands messages out).
bool is_hand_out_row(std::string_view line, std::string_view event) {
  const auto of = hook_event_of(line);
  if (!of) return false;
  return event.empty() ? (*of == PROMPT_EVENT || *of == TOOL_EVENT) : *of == event;
}

// A tool result's content: its text, or its blocks of text.
bool holds_shutdown_note(const json_file::Document& content) {
  if (content.is_string()) return content.get_ref<const std::string&>().find(SHUTDOWN_NOTE) != std::string::npos;
  if (!content.is_array()) return false;
  return std::any_of(content.begin(), content.end(), [](const json_file::Document& block) {
    return block.is_object() && text_of(block, "type") == "text" &&
           text_of(block, "text").find(SHUTDOWN_NOTE) != std::string_view::npos;
  });
}

// The user row of a tool call's result whose command the host killed as it
// shut down. A prompt or a file that merely quotes the note is no result.
bool is_shutdown_result(std::string_view line) {
  if (line.find(SHUTDOWN_NOTE) == std::string_view::npos) return false;
  const auto row = row_of_type(line, "user");
  if (!row) return false;
  const auto message = row->find("message");
  if (message == row->end() || !message->is_object()) return false;
  const auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return false;
  return std::any_of(content->begin(), content->end(), [](const json_file::Document& item) {
    if (!item.is_object() || text_of(item, "type") != "tool_result") return false;
    const auto result = item.find("content");
    return result != item.end() && holds_shutdown_note(*result);
  });
}

// A row of the model's answer: a request carried what came before it.
bool is_request(std::string_view line) {
  return line.find("\"assistant\"") != std::string_view::npos && row_of_type(line, "assistant").has_value();
}

bool is_interrupt_note(std::string_view line) {
  return line.find(INTERRUPT_NOTE) != std::string_view::npos && row_of_type(line, "user").has_value();
}

bool is_pull_back(std::string_view line) {
  if (line.find(PULL_BACK) == std::string_view::npos) return false;
  const auto row = row_of_type(line, "queue-operation");
  return row && text_of(*row, "operation") == PULL_BACK;
}

bool is_blocked_note(std::string_view line) {
  if (line.find(BLOCKED_NOTE) == std::string_view::npos) return false;
  const auto row = row_of_type(line, "system");
  return row && text_of(*row, "content").starts_with(BLOCKED_NOTE);
}

bool is_trace(std::string_view line) {
  return is_hook_row(line) || is_interrupt_note(line) || is_pull_back(line) || is_blocked_note(line);
}

// Splits what is read into rows, each at most `max_row` bytes (a longer one
// is skipped to its line end, never kept), and hands each whole row to `judge`
// until it says it found what it looks for.
template <class Judge>
class RowSplitter {
 public:
  RowSplitter(size_t max_row, Judge judge) : max_row_(max_row), judge_(std::move(judge)) {}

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
    if (too_long_) return;
    if (row_.size() + piece.size() > max_row_) {
      too_long_ = true;
      std::string().swap(row_);
      return;
    }
    row_.append(piece);
  }

  bool end_row() {
    const bool found = !too_long_ && !row_.empty() && judge_(std::string_view(row_));
    row_.clear();
    too_long_ = false;
    return found;
  }

  size_t max_row_;
  Judge judge_;
  std::string row_;
  bool too_long_ = false;
};

// Judges the rows one at a time as they are read (through a RowSplitter of
// MAX_ROW_BYTES): true once what it looks for is settled. With no tag it
// looks for a trace of the host alone; with one, for its row and then for a
// request after it, which settles that the host did not shut down with it
// unread.
class RowJudge {
 public:
  RowJudge(std::string_view tag, std::string_view event, Look& look) : tag_(tag), event_(event), look_(look) {}

  bool operator()(std::string_view line) {
    if (!tag_.empty()) {
      // A request before the tag's row shows a host that went on (resumed)
      // after an earlier shutdown; one after it, a row the model was given.
      if ((look_.found || shutdown_) && is_request(line)) {
        if (look_.found) answered_ = true;
        shutdown_ = false;
      } else if (is_shutdown_result(line)) {
        shutdown_ = true;
      }
      if (!look_.found && line.find(tag_) != std::string_view::npos) look_.found = is_hand_out_row(line, event_);
      look_.cut_off = look_.found && shutdown_ && !answered_;
    }
    if (!look_.host_rows) look_.host_rows = is_trace(line);
    return tag_.empty() ? look_.host_rows : answered_;
  }

 private:
  std::string_view tag_;
  std::string_view event_;
  Look& look_;
  bool shutdown_ = false;  // a call's shutdown result, with no request after it
  bool answered_ = false;  // a request after the tag's row
};

// What a failed run may write before its prompt's row ends: the rows before
// it, and the prompt twice (a queue-operation row, then the user row),
// JSON-escaped at most six bytes a byte.
uint64_t prompt_reach(uint64_t sent) {
  constexpr uint64_t most = uint64_t{1} << 40;  // far past any input the wrapper gives a run
  return MAX_GROWTH + 12 * std::min(sent, most);
}

// An id the host writes into its rows as it is: JSON escapes nothing in it.
bool written_plain(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

}  // namespace

uint64_t size_now(const fs::path& transcript) {
  struct stat st {};
  const auto file = open_regular(transcript, st);
  return file ? static_cast<uint64_t>(st.st_size) : 0;
}

Look look(const fs::path& transcript, uint64_t offset, std::string_view tag, std::string_view event) {
  struct stat st {};
  const auto file = open_regular(transcript, st);
  if (!file) return {};
  Look seen;
  seen.transcript = true;
  if (tag.empty()) return seen;
  RowSplitter rows(MAX_ROW_BYTES, RowJudge(tag, event, seen));
  // A transcript shorter than the offset was written anew: its rows all count.
  const uint64_t from = static_cast<uint64_t>(st.st_size) < offset ? 0 : offset;
  if (!read_chunks(file.get(), from, from + MAX_GROWTH, [&](std::string_view bytes) { return rows.feed(bytes); })) {
    rows.finish();
  }
  return seen;
}

bool traces(const fs::path& transcript, uint64_t end) {
  struct stat st {};
  const auto file = open_regular(transcript, st);
  if (!file) return false;
  Look seen;
  RowSplitter rows(MAX_ROW_BYTES, RowJudge({}, {}, seen));
  const uint64_t to = std::min({end, static_cast<uint64_t>(st.st_size), MAX_GROWTH});
  if (read_chunks(file.get(), 0, to, [&](std::string_view bytes) { return rows.feed(bytes); })) return true;
  return rows.finish();
}

bool names_turn(const fs::path& transcript, uint64_t end, std::string_view prompt_id) {
  if (prompt_id.empty() || !written_plain(prompt_id)) return false;
  struct stat st {};
  const auto file = open_regular(transcript, st);
  if (!file) return false;
  const std::string needle = "\"promptId\":\"" + std::string(prompt_id) + "\"";
  end = std::min(end, static_cast<uint64_t>(st.st_size));
  const uint64_t from = end > MAX_TURN_LOOKBACK ? end - MAX_TURN_LOOKBACK : 0;
  strings::Finder finder(needle);
  return read_chunks(file.get(), from, end, [&](std::string_view bytes) { return finder.take(bytes); });
}

bool holds_prompt(const fs::path& transcript, uint64_t offset, std::string_view text, uint64_t sent) {
  if (text.empty()) return false;
  struct stat st {};
  const auto file = open_regular(transcript, st);
  if (!file) return false;
  const uint64_t reach = prompt_reach(sent);
  const auto bounds = static_cast<int64_t>((reach + MAX_GROWTH - 1) / MAX_GROWTH);
  const auto deadline = std::chrono::steady_clock::now() + PROMPT_LOOK_TIME * bounds;
  bool late = false;
  prompt_rows::Search rows(text);
  const uint64_t from = static_cast<uint64_t>(st.st_size) < offset ? 0 : offset;
  const uint64_t to = from + std::min(reach, static_cast<uint64_t>(st.st_size) - from);
  if (read_chunks(file.get(), from, to, [&](std::string_view bytes) {
        if (std::chrono::steady_clock::now() > deadline) return late = true;
        return rows.feed(bytes);
      })) {
    return !late;
  }
  return rows.finish();
}

}  // namespace vesk::transcript_seen
