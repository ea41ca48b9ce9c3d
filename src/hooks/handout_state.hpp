// Where the hooks' hand-out of a perch's spool stands between hooks, kept in
// the perch's `.hooks-handout` (JSON, written only by the hooks):
//
//   {"unconfirmed":{"tag":"...","transcript":"/.../<session>.jsonl","offset":5120,
//                   "prompt_id":"...","session":"...","rows":[7,8],
//                   "progress":{"row":31,"next":3,"of":480,"body_at":8472,"raw":false},
//                   "at":"tool","ends":6},
//    "blind":1}
//
// `unconfirmed`: a hand-out at a prompt or a tool call (`at`; a record
// without it names a tool call) of the conversation `session`, whose rows
// stay pending, and held from every other reader of the spool, until a later
// hook settles it (see hooks/handout_settle): then `rows` are marked
// delivered and its `progress` (the split message whose part `next` of `of`
// goes out next, beginning at the byte `body_at` of its row's body, rendered
// as its poll prints it; `raw`: the body is the whole line) becomes where the
// message stands in that conversation, in the spool (road/spool_parts), or
// they go out again; `ends`, a row of `rows` whose last part it gave, is
// marked only when the conversation then holds the message's earlier parts
// too (else it goes out again from the first part it lacks). A top-level `progress` is an older release's record of
// a split message, taken over once into the spool. `blind`: how many hand-outs in a row went out again with no trace
// of the host's rows at all. A file that cannot be read counts as empty: its
// rows are still pending, the hooks' next read ends their holds, and they go
// out again. Every value it keeps is bounded (see hooks/hooks), so a record
// always fits the reader's cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hooks/handout.hpp"

namespace vesk::handout_state {

namespace fs = std::filesystem;

// Where the host was given a hand-out: its settle differs (hooks/handout_settle).
// `Queued`: the hook of a prompt typed while a turn ran, which the host queued.
enum class At { Prompt, Queued, Tool };

struct Unconfirmed {
  std::string tag;
  std::string transcript;
  uint64_t offset = 0;
  std::string prompt_id;  // empty when the hook's input named none
  std::vector<int64_t> rows;
  std::optional<handout::Progress> progress;
  At at = At::Tool;
  std::string session;  // the conversation's session id; empty when the input named none
  // The row among `rows` whose last part it gave (see handout::Block::ends);
  // none in an older release's record, which counts it as any other row.
  std::optional<int64_t> ends;
  bool operator==(const Unconfirmed&) const = default;
};

// The rows a hand-out holds while it awaits: those it handed out whole (or
// with their last part), and the split message it handed a part of.
std::vector<int64_t> held_rows(const Unconfirmed& handout);

struct State {
  std::optional<handout::Progress> progress;  // an older release's, see above
  std::optional<Unconfirmed> unconfirmed;
  uint32_t blind = 0;
  bool operator==(const State&) const = default;
};

// The most a record takes: its reader refuses a larger file.
inline constexpr size_t MAX_RECORD_BYTES = 64 * 1024;

State read(const fs::path& perch);
// Replaces the file, or removes it when the state is empty.
void write(const fs::path& perch, const State& state);

}  // namespace vesk::handout_state
