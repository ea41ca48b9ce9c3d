// One hook's reply that hands messages out: the turn the hook runs in, as
// its input names it, and the block it prints for what the spool offers it
// (hooks/handout), in the form its event takes. Printed, the block's rows are
// held in the spool and remembered in the hooks' record until a later hook
// settles them (hooks/handout_settle); with no transcript to settle them by,
// they are marked at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hooks/handout.hpp"
#include "hooks/handout_state.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/hook_reply.hpp"
#include "road/spool_holds.hpp"
#include "road/spool_take.hpp"

namespace vesk::handout_reply {

namespace fs = std::filesystem;

// How a hook hands its block to the host: as plain text (a prompt's), or as
// a JSON reply's additionalContext (a tool call's).
enum class Form { Text, Context };

// No more than one block can hold: a row's event line is longer than its
// sender and body, and, but for a bare pulse trigger, longer than 16 bytes
// with its line end (more of those wait for the next hook).
inline constexpr spool_take::BatchLimits HOOK_BATCH{hook_reply::MAX_OUTPUT_BYTES / 16, hook_reply::MAX_OUTPUT_BYTES};

// What a hand-out records of the hook that made it.
struct Turn {
  handout_state::At at = handout_state::At::Tool;
  std::string prompt_id;               // empty when the input names none
  std::string session;                 // the conversation; empty when the input names none
  std::optional<fs::path> transcript;  // when the host names one
};

// The turn the hook runs in, as its input names it; none when a value is
// larger than the record may keep: nothing is then handed out.
std::optional<Turn> turn_of(const hook_input::Parsed& input, Form form);

// One hook's block for what it is offered: printed, it names the rows to mark
// now. With a transcript to settle it by, nothing is marked now: the rows
// are held and wait for a later hook (hooks/handout_settle), and the state
// remembers them.
struct Reply {
  std::string_view perch_id;
  Form form;
  const Turn& turn;
  handout_state::State& state;

  // The block for the oldest pending rows.
  std::optional<spool_holds::Marks> operator()(const spool_take::Batch& batch) const;
  // The next part of a split message, read from its row a slice at a time;
  // `unusable` when the row does not match the progress.
  std::optional<spool_holds::Marks> operator()(const spool_take::RowSlices& row, bool& unusable) const;

 private:
  std::string tag() const;
  handout::Fits fits() const;
  handout_state::At at(uint64_t offset) const;
  uint64_t offset() const;
  std::optional<spool_holds::Marks> send(const handout::Block& block, const std::string& tag, uint64_t offset) const;
};

}  // namespace vesk::handout_reply
