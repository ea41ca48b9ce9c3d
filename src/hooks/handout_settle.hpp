// Whether the host kept a perch's last hand-out, told at the session's next
// hook that reads the spool. The host throws a hook's output away when
// another hook blocks the prompt, when the user interrupts while a prompt's
// hooks, a tool call's hooks or its command run, or pulls a queued prompt
// back; and it writes a kept output into the transcript only with the
// prompt's rows or the tool call's result (docs/host.md). So:
//
// - a prompt's hand-out is kept once any later hook of that prompt's turn
//   runs (the turn runs only with its prompt hooks' output), or once its tag
//   shows in the transcript;
// - a tool call's hand-out is kept only once its tag shows: another hook of
//   the same turn (a sibling call's, a prompt typed meanwhile and queued)
//   proves nothing, and while the turn goes on without the tag the rows
//   await, neither marked nor handed out again; a hook of another turn that
//   finds no tag sends them out again;
// - so is a queued prompt's hand-out (its hook runs with the running turn's
//   `prompt_id`): the host gives it to the model only with the turn's next
//   rows (a call's result, or the prompt's own turn after an interrupt), and
//   throws it away when the user pulls the prompt back into the input;
// - a transcript that does not exist counts as holding the tag (a host that
//   keeps none: nothing could ever tell);
// - the end of a turn (Stop, StopFailure) settles only what the transcript
//   shows kept: the host may write a hand-out's row after its Stop hooks
//   start, so a missing tag there proves nothing and the rows await;
// - the end of a session settles by the transcript alone too, and a missing
//   tag there is output thrown away: nothing later of the session can show
//   it, so the rows go out by the next road (a poll, the next session);
// - only a row of the hook that printed the hand-out shows it (of its event:
//   UserPromptSubmit for a prompt's or a queued prompt's, PreToolUse for a
//   tool call's); a queued prompt's row or an attached file that quotes the
//   tag shows nothing;
// - and only where the conversation goes on (road/transcript_tree): a row on
//   a branch the conversation left (a prompt withdrawn by Escape or Ctrl-C
//   before the answer began: the next prompt names the withdrawn one's
//   parent) or before its last compaction, and not kept by it, is not in the
//   model's context: the rows go out again, at a hook or a turn's end alike.
//   A row on the branch with no answer after it yet may still be withdrawn:
//   a prompt's hand-out whose rows are still the conversation's newest when
//   a new prompt's hook of the same conversation runs (a new `prompt_id`)
//   was withdrawn before the first token (every other ending of its turn
//   writes a row first), and goes out again at once; otherwise such a row
//   awaits at a hook of its own conversation and at a turn's end, goes
//   out again to any other conversation (which is past it), and at the
//   session's end is freed as a shut-down one is (its record stays, so that
//   a resume settles it by where it went on);
// - a row the host wrote as it shut down (the killed call's result, and no
//   request after it) reached no model: at a turn's end such a hand-out
//   awaits; at the session's end (but a clear) it is freed, its holds end so
//   that the rows go out by the next road, while its record stays; a later
//   hook of the same conversation (a resume: the same transcript), whose
//   history holds it, then counts it kept before it hands anything out, and
//   a hook of any other conversation drops the record: the rows go out to it
//   again unless another reader took them meanwhile;
// - a message in parts is the model's only whole: the hand-out of its last
//   part, kept, delivers it only when the conversation holds every earlier
//   part too (a rewind or a compaction since may have taken them, while the
//   hook that gave the last part still saw them); else the message goes out
//   again from the first part the conversation lacks;
// - a hand-out that went out again with no trace of the host's rows after
//   it may mean a host that no longer writes them as they are read here:
//   after MAX_BLIND such hand-outs in a row the last counts as delivered, so
//   that a changed host costs a few repeats, never an endless stream. That is
//   only for a transcript with no trace of the host at all
//   (transcript_seen::traces): a host that wrote any (a SessionStart hook's
//   row, an earlier hand-out's, an interrupt's or a blocked prompt's note)
//   writes them, and its missing rows are output thrown away, however many
//   prompts another hook blocks or the user interrupts.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "hooks/handout_state.hpp"
#include "road/spool_holds.hpp"

namespace vesk::handout_settle {

inline constexpr uint32_t MAX_BLIND = 3;

struct Settlement {
  // `delivered`: rows now counted delivered; `held`: rows that still await,
  // held from every other reader. Every other hold of the perch ends.
  spool_holds::Marks marks;
  bool awaiting = false;  // the hand-out still awaits: nothing more goes out now
  bool gave_up = false;   // counted delivered after MAX_BLIND hand-outs without a trace
};

// When the settle runs: at a hook that reads the spool (`Prompt`: a prompt's
// own, UserPromptSubmit), at the end of a turn, or at the end of the session.
enum class Moment { Hook, Prompt, TurnEnd, SessionEnd };

// Whether the hand-out's conversation holds every part of the message whose
// last part it gave (its `ends`) before that one (spool_parts::holds_head).
using HoldsHead = std::function<bool(const handout_state::Unconfirmed& handout)>;

// Settles the state's unconfirmed hand-out, if any, for a hook of the turn
// `prompt_id` (empty when the host names none) in the conversation whose
// transcript is `transcript` (its input's transcript_path; empty when none),
// and moves the state on. A kept hand-out that gave a message's last part
// delivers it only when `holds_head` says the conversation has the rest
// (none: it has); otherwise its hold ends, and it goes out again from the
// first part the conversation lacks.
Settlement settle(handout_state::State& state, std::string_view prompt_id, std::string_view transcript,
                  Moment moment = Moment::Hook, const HoldsHead& holds_head = {});

}  // namespace vesk::handout_settle
