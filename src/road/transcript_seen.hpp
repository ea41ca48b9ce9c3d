// Whether a hook's output reached the session, read from the session's
// transcript (the JSONL file the host names in every hook input as
// transcript_path). The host keeps what a hook printed in an `attachment`
// row (`hook_success`, and `hook_additional_context` for a JSON reply),
// written with the prompt's rows or with the tool call's result; output that
// it threw away (a prompt blocked by another hook, an interrupt while the
// hooks or a tool call's command ran) leaves no row. A hook that prints
// nothing leaves no row either. Only such a row of the hook that printed the
// hand-out counts: a queued prompt's `queued_command` attachment, or a file
// attached to a prompt, may quote a thrown-away hand-out's tag. And a host
// shutting down (the terminal closed) still writes the killed call's hook
// rows and its result, then SessionEnd: no request ever carries them to the
// model, though a resume of the conversation will (docs/host.md). Read by the
// hooks' settle and by any reader of a spool whose hand-out's hold ran out
// (road/spool).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "road/transcript_tree.hpp"

namespace vesk::transcript_seen {

namespace fs = std::filesystem;

// The most a look reads past its offset: far more than a session writes
// between two hooks (a pasted prompt is written twice, a tool's output once),
// and a bound for a damaged or planted file.
inline constexpr uint64_t MAX_GROWTH = uint64_t{256} << 20;

// A row longer than this is a prompt or a tool's output, never a hook's row
// (a few copies of at most one hook's reply): it is passed over, never held
// or parsed whole.
inline constexpr size_t MAX_ROW_BYTES = size_t{1} << 20;

// How far before the place a read starts it takes the rows that place it
// in the conversation (the answer whose tool call's hook handed out, written
// just before the hook ran; the prompt a hook row hangs off): whole rows
// only, their fields alone, so a longer row there counts as not read.
inline constexpr uint64_t BRANCH_LOOKBACK = uint64_t{1} << 20;

// The transcript's size now: where rows written after this moment begin.
// 0 when it does not exist yet.
uint64_t size_now(const fs::path& transcript);

// The hook events whose output hands messages out, as a hook's row names
// the one that printed it (`attachment.hookEvent`).
inline constexpr std::string_view PROMPT_EVENT = "UserPromptSubmit";
inline constexpr std::string_view TOOL_EVENT = "PreToolUse";

// The host's result of a tool call whose command it killed as it shut down
// ("Exit code 137 ... it was killed while Claude Code was shutting down ...").
inline constexpr std::string_view SHUTDOWN_NOTE = "while Claude Code was shutting down";

// What the transcript shows after a hand-out.
struct Look {
  bool transcript = false;  // a regular file was there to read
  bool found = false;       // a hook's row of the hand-out's event after the offset holds the tag
  // The host shut down with that row unread: after the offset it wrote a
  // call's shutdown result, and no request (an `assistant` row) follows the
  // tag's row or that result.
  bool cut_off = false;
  // After the offset, the host wrote a trace of its own (see traces): it
  // shows that a missing tag is output the host threw away. Without one, it
  // may be a host that no longer writes its rows as they are read here.
  bool host_rows = false;
  // Where the tag's row stands in the conversation (road/transcript_tree):
  // read, not yet answered (it may still be withdrawn), or on a branch the
  // conversation left or before its last compaction. Unknown when not found,
  // when the row names no id (a host that writes none) or the read stopped
  // short of the file's end.
  transcript_tree::Standing standing = transcript_tree::Standing::Unknown;
  // The tag's row is among the conversation's newest: every row with an id
  // written after it is an attachment (its prompt's), none a SessionStart
  // hook's (a host started again on the conversation). A prompt withdrawn
  // before the first token leaves just that, and only that ending does: any
  // other writes the turn's end (an answer, a note, an error) before the
  // next prompt's hook runs.
  bool newest = false;

  // The model has it: the row is there, not cut off by a shutdown, and not
  // shown elsewhere than in its context. A host whose rows tell no branch
  // (Unknown) is taken at its row, as before rows named their parents.
  bool kept() const {
    return found && !cut_off &&
           (standing == transcript_tree::Standing::Read || standing == transcript_tree::Standing::Unknown);
  }
};

// Reads the transcript from `offset` (from its start when it is now shorter:
// written anew) to its end, at most MAX_GROWTH bytes, for a hook's row of
// `event` (PROMPT_EVENT or TOOL_EVENT; empty: either) that holds `tag`, what
// follows it, and where it stands on the conversation's branches. Only rows
// that hold the tag, a trace, the shutdown note, a request or a compaction
// are parsed whole, the others' top-level fields read as they go by; never
// blocks on anything but a regular file.
Look look(const fs::path& transcript, uint64_t offset, std::string_view tag, std::string_view event);

// Which of `tags` have a hook's row of either hand-out event in the model's
// context in this transcript: on the branch the conversation goes on with or
// beside it (read or not yet answered), kept by its last compaction, or in a
// shape that shows nothing (only evidence leaves a part behind). Searched from
// the transcript's start (a fork's copied history holds its parent's rows),
// judged from the first row that holds any of them, at most MAX_GROWTH
// bytes each; none when there is no regular file to read.
std::optional<std::set<std::string>> in_context(const fs::path& transcript, const std::vector<std::string>& tags);

// Whether the transcript's first `end` bytes (at most MAX_GROWTH of them)
// hold a trace of the host written as it is read here: a hook's attachment
// row (SessionStart's, an earlier hand-out's), the note of an interrupt
// ("[Request interrupted by user ..."), the row of queued prompts pulled back
// into the input (a `queue-operation` "popAll"), or the note of a prompt
// another hook blocked (a `system` row "UserPromptSubmit operation blocked by
// hook: ..."). A host that wrote one writes them: a hand-out's missing row
// then means output it threw away. Stops at the first.
bool traces(const fs::path& transcript, uint64_t end);

// How far back from a hook's offset a turn's rows are looked for: far more
// than a turn writes after its last row that names it (the model's answer
// holding the call that runs, the hooks' rows) unless a prompt was pasted
// larger than this, which is then taken for a new turn's.
inline constexpr uint64_t MAX_TURN_LOOKBACK = uint64_t{32} << 20;

// Whether the transcript's rows before `end` (its size as the hook began),
// at most MAX_TURN_LOOKBACK bytes of them, name the turn `prompt_id`. False
// for an empty id, one that JSON would write escaped, or no regular file.
bool names_turn(const fs::path& transcript, uint64_t end, std::string_view prompt_id);

// How long a look for a kept prompt may read for each MAX_GROWTH (or part
// of it) it may read: a file that takes longer (a slow or planted one) counts
// as not holding it.
inline constexpr std::chrono::seconds PROMPT_LOOK_TIME{10};

// Whether the CLI kept a prompt in its session: a `user` row after `offset`
// (from the start when the file is now shorter) whose text (`message.content`,
// a string or its text blocks) holds `text`. The CLI writes the prompt of a
// print-mode run, all of its standard input (`sent` bytes, `text` among
// them), before its model call, and keeps it when the call fails: a
// `queue-operation` row and then the `user` row, each holding the prompt
// JSON-escaped (at most six bytes a byte). So the look reads at most
// MAX_GROWTH and twice six times `sent` bytes, within PROMPT_LOOK_TIME for
// each MAX_GROWTH of that. Each row is searched as it streams by and never
// held: the row holds all that was sent (besides the message, the passive
// context, up to Self's 16 MiB of alarms, which JSON may write at several
// bytes a byte), and a bound on the rows would pass over a row past it. A row
// that is not one whole JSON object holds nothing; memory stays about four
// times `text`, whatever the file holds.
bool holds_prompt(const fs::path& transcript, uint64_t offset, std::string_view text, uint64_t sent);

// Whether the CLI compacted the session after `offset` (from the start when
// the file is now shorter): a whole `system` row of subtype
// `compact_boundary` there, at most MAX_GROWTH bytes on, read within
// PROMPT_LOOK_TIME. Each row's top-level fields are read as it streams by,
// whatever its length; a row that is not one whole JSON object is no
// compaction.
bool compacted_since(const fs::path& transcript, uint64_t offset);

}  // namespace vesk::transcript_seen
