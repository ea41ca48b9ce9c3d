// Where the hooks' hand-out of a perch's spool stands between hooks, kept in
// the perch's `.hooks-handout` (JSON, written only by the hooks):
//
//   {"progress":{"row":31,"next":2,"of":480,"body_at":8472,"raw":false},
//    "unconfirmed":{"tag":"...","transcript":"/.../<session>.jsonl","offset":5120,
//                   "prompt_id":"...","rows":[7,8],"progress":{"row":31,"next":3,...}}}
//
// `progress`: the split message whose part `next` (of `of`) goes out next,
// beginning at the byte `body_at` of its row's body, rendered as its poll
// prints it (`raw`: the body is the whole line). `unconfirmed`: a hand-out
// whose rows stay pending until a later hook of the same prompt's turn
// (`prompt_id`, when the host names one) runs, or the session's transcript
// shows it after `offset`; then `rows` are marked delivered and its
// `progress` becomes the perch's. A file that cannot be read counts as
// empty: its rows are still pending and go out again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hooks/handout.hpp"

namespace vesk::handout_state {

namespace fs = std::filesystem;

struct Unconfirmed {
  std::string tag;
  std::string transcript;
  uint64_t offset = 0;
  std::string prompt_id;  // empty when the prompt's input named none
  std::vector<int64_t> rows;
  std::optional<handout::Progress> progress;
  bool operator==(const Unconfirmed&) const = default;
};

struct State {
  std::optional<handout::Progress> progress;
  std::optional<Unconfirmed> unconfirmed;
  bool operator==(const State&) const = default;
};

State read(const fs::path& perch);
// Replaces the file, or removes it when the state is empty.
void write(const fs::path& perch, const State& state);

}  // namespace vesk::handout_state
