#include "road/transcript_seen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/json_file.hpp"
#include "common/strings.hpp"
#include "road/prompt_rows.hpp"
#include "road/transcript_rows.hpp"
#include "road/transcript_tree.hpp"

namespace vesk::transcript_seen {
namespace {

using transcript_rows::first_row_holding;
using transcript_rows::open_regular;
using transcript_rows::read_chunks;
using transcript_rows::RowStream;
using transcript_rows::RowView;

// The host's note in a user row when the user interrupts a turn (a tool call
// or a prompt's hooks): the output it threw away leaves no row.
constexpr std::string_view INTERRUPT_NOTE = "[Request interrupted by user";

// The operation of a `queue-operation` row when the user pulls the queued
// prompts back into the input: their hooks' output goes with them.
constexpr std::string_view PULL_BACK = "popAll";

// The host's note when another UserPromptSubmit hook blocks the prompt: the
// output of ours is thrown away with it.
constexpr std::string_view BLOCKED_NOTE = "UserPromptSubmit operation blocked by hook";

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

// Judges the rows one at a time as they are read (through a RowStream of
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

// The stretch of rows a compaction kept in the model's context, as its
// boundary row names it.
void kept_stretch(std::string_view line, transcript_tree::Row& row) {
  const auto doc = json_file::parse(line);
  if (!doc || !doc->is_object()) return;
  const auto meta = doc->find("compactMetadata");
  if (meta == doc->end() || !meta->is_object()) return;
  if (const auto listed = meta->find("preservedMessages"); listed != meta->end() && listed->is_object()) {
    if (const auto uuids = listed->find("uuids"); uuids != listed->end() && uuids->is_array()) {
      for (const auto& uuid : *uuids) {
        if (uuid.is_string()) row.kept.push_back(uuid.get<std::string>());
      }
    }
  }
  const auto segment = meta->find("preservedSegment");
  if (segment == meta->end() || !segment->is_object()) return;
  if (const auto head = text_of(*segment, "headUuid"); !head.empty()) row.kept_head = std::string(head);
  if (const auto tail = text_of(*segment, "tailUuid"); !tail.empty()) row.kept_tail = std::string(tail);
}

// An attachment the host writes with a prompt (its hooks' rows, the context
// it adds), but a SessionStart hook's.
bool prompt_attachment(const RowView& row) {
  if (row.top.text("type") != "attachment" || !row.text) return false;
  return hook_event_of(*row.text).value_or("") != "SessionStart";
}

// A user row: a tool call's result (the host marks it beside the message),
// an interrupt's note, or what the user said.
transcript_tree::Kind user_kind(const RowView& row) {
  if (row.top.get("toolUseResult") != nullptr || row.top.get("sourceToolAssistantUUID") != nullptr) {
    return transcript_tree::Kind::Result;
  }
  if (row.text && row.text->find(INTERRUPT_NOTE) != std::string_view::npos) return transcript_tree::Kind::Other;
  return transcript_tree::Kind::Prompt;
}

// The conversation's rows, as a tree takes them: each row with an id but a
// side chain's (a subagent's conversation of its own), placed by its
// top-level fields whatever its length.
struct Branches {
  transcript_tree::Tree tree;

  void take(const RowView& row) {
    const auto uuid = row.top.text("uuid");
    if (!uuid || uuid->empty()) return;
    if (const auto* side = row.top.get("isSidechain"); side != nullptr && side->kind == json_top::Value::Kind::True) {
      return;
    }
    transcript_tree::Row placed;
    placed.uuid = std::string(*uuid);
    if (const auto parent = row.top.text("parentUuid")) placed.parent = std::string(*parent);
    const auto type = row.top.text("type");
    if (type == "assistant") {
      placed.kind = transcript_tree::Kind::Answer;
      placed.message = std::string(row.top.text("message.id").value_or(""));
    } else if (type == "user") {
      placed.kind = user_kind(row);
    } else if (type == "attachment") {
      placed.kind = transcript_tree::Kind::Attachment;
    } else if (type == "system" && row.top.text("subtype") == "compact_boundary") {
      placed.kind = transcript_tree::Kind::Boundary;
      if (row.text) kept_stretch(*row.text, placed);
    }
    tree.add(std::move(placed));
  }
};

// Feeds the file from `from` to its end (at most MAX_GROWTH bytes) to
// `rows`; true when the read reached the end.
template <class Rows>
bool read_to_end(int fd, uint64_t from, Rows& rows) {
  uint64_t read = 0;
  read_chunks(fd, from, from + MAX_GROWTH, [&](std::string_view bytes) {
    read += bytes.size();
    return rows.feed(bytes);
  });
  rows.finish();
  return read < MAX_GROWTH;
}

// Gives `branches` the whole rows of the BRANCH_LOOKBACK bytes before `at`:
// the rows a read from `at` hangs off (the calls of the answer whose hook
// handed out, written as the hook began), which place it on the chain.
void read_before(int fd, uint64_t at, Branches& branches) {
  const uint64_t from = at > BRANCH_LOOKBACK ? at - BRANCH_LOOKBACK : 0;
  bool in_row = from == 0;  // the window's first bytes may end a row begun before it
  RowStream rows(MAX_ROW_BYTES, [&](const RowView& row) {
    branches.take(row);
    return false;
  });
  read_chunks(fd, from, at, [&](std::string_view bytes) {
    if (!in_row) {
      const size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) return false;
      bytes.remove_prefix(nl + 1);
      in_row = true;
    }
    rows.feed(bytes);
    return false;
  });
  rows.finish();
}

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
  RowJudge judge(tag, event, seen);
  Branches branches;
  std::string tag_row;
  RowStream rows(MAX_ROW_BYTES, [&](const RowView& row) {
    const bool before = seen.found;
    if (row.text) {
      judge(*row.text);
      if (!before && seen.found) {
        tag_row = std::string(row.top.text("uuid").value_or(""));
        seen.newest = true;
      }
    }
    if (before && seen.newest && row.top.text("uuid")) seen.newest = prompt_attachment(row);
    branches.take(row);
    return false;
  });
  // A transcript shorter than the offset was written anew: its rows all count.
  const uint64_t from = static_cast<uint64_t>(st.st_size) < offset ? 0 : offset;
  read_before(file.get(), from, branches);
  const bool whole = read_to_end(file.get(), from, rows);
  // Which branch the conversation goes on with shows only in its newest rows.
  if (seen.found && whole && !tag_row.empty()) seen.standing = branches.tree.standing(tag_row);
  return seen;
}

std::optional<std::set<std::string>> in_context(const fs::path& transcript, const std::vector<std::string>& tags) {
  struct stat st {};
  const auto file = open_regular(transcript, st);
  if (!file) return std::nullopt;
  std::set<std::string> out;
  std::vector<std::string> wanted;
  for (const auto& tag : tags) {
    if (!tag.empty()) wanted.push_back(tag);
  }
  const auto first = first_row_holding(file.get(), 0, MAX_GROWTH, wanted);
  if (!first) return out;
  Branches branches;
  std::vector<std::pair<std::string, std::string>> rows_of;  // tag, the uuid of its hand-out row
  RowStream rows(MAX_ROW_BYTES, [&](const RowView& row) {
    if (row.text && is_hand_out_row(*row.text, {})) {
      for (const auto& tag : wanted) {
        if (row.text->find(tag) == std::string_view::npos) continue;
        rows_of.emplace_back(tag, std::string(row.top.text("uuid").value_or("")));
      }
    }
    branches.take(row);
    return false;
  });
  read_before(file.get(), *first, branches);
  if (!read_to_end(file.get(), *first, rows)) return out;
  // A row the rules cannot place is not evidence that the conversation left
  // it: only a row placed Left, or one that names no id, is not held.
  for (const auto& [tag, uuid] : rows_of) {
    if (branches.tree.has(uuid) && transcript_tree::may_hold(branches.tree.standing(uuid))) out.insert(tag);
  }
  return out;
}

bool traces(const fs::path& transcript, uint64_t end) {
  struct stat st {};
  const auto file = open_regular(transcript, st);
  if (!file) return false;
  Look seen;
  RowJudge judge({}, {}, seen);
  RowStream rows(
      MAX_ROW_BYTES, [&](const RowView& row) { return row.text && judge(*row.text); }, /*fields=*/false);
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

bool compacted_since(const fs::path& transcript, uint64_t offset) {
  struct stat st {};
  const auto file = open_regular(transcript, st);
  if (!file) return false;
  const auto deadline = std::chrono::steady_clock::now() + PROMPT_LOOK_TIME;
  bool late = false;
  // No row's text is kept: its top-level fields tell it.
  RowStream rows(0, [](const RowView& row) {
    return row.top.text("type") == "system" && row.top.text("subtype") == "compact_boundary";
  });
  const uint64_t from = static_cast<uint64_t>(st.st_size) < offset ? 0 : offset;
  if (read_chunks(file.get(), from, from + MAX_GROWTH, [&](std::string_view bytes) {
        if (std::chrono::steady_clock::now() > deadline) return late = true;
        return rows.feed(bytes);
      })) {
    return !late;
  }
  return rows.finish();
}

}  // namespace vesk::transcript_seen
