#include "hooks/handout_settle.hpp"

#include <algorithm>

#include "road/transcript_seen.hpp"

namespace vesk::handout_settle {
namespace {

// Its rows are delivered, and a split message moves on in the hand-out's
// conversation; one whose last part it gave, only when that conversation
// holds the parts before it.
Settlement kept(handout_state::State& state, const HoldsHead& holds_head) {
  Settlement out;
  out.marks.delivered = state.unconfirmed->rows;
  if (const auto ends = state.unconfirmed->ends; ends && holds_head && !holds_head(*state.unconfirmed)) {
    auto& rows = out.marks.delivered;
    rows.erase(std::remove(rows.begin(), rows.end(), *ends), rows.end());
  }
  out.marks.parts =
      handout::parts_of(state.unconfirmed->progress, state.unconfirmed->session, state.unconfirmed->tag);
  state.unconfirmed.reset();
  return out;
}

// Its rows go out again, and a split message from the part that was lost.
Settlement dropped(handout_state::State& state) {
  state.unconfirmed.reset();
  return {};
}

Settlement awaiting(const handout_state::Unconfirmed& handout) {
  Settlement waiting;
  waiting.marks.held = handout_state::held_rows(handout);
  waiting.awaiting = true;
  return waiting;
}

std::string_view event_of(handout_state::At at) {
  return at == handout_state::At::Tool ? transcript_seen::TOOL_EVENT : transcript_seen::PROMPT_EVENT;
}

// A hand-out whose rows the host wrote as it shut down: no request carried
// it, but the conversation's history holds it. Its own conversation goes on
// only by a resume, whose hooks come after the session's end. The transcript
// says so to every later settle, so the record needs no mark of it.
Settlement cut_off(handout_state::State& state, bool same_conversation, Moment moment, const HoldsHead& holds_head) {
  switch (moment) {
    case Moment::Hook:
    case Moment::Prompt:
      return same_conversation ? kept(state, holds_head) : dropped(state);
    case Moment::TurnEnd:
      return awaiting(*state.unconfirmed);
    case Moment::SessionEnd:
      break;
  }
  // Freed: its holds end (no rows held), and the record stays for a resume.
  return {};
}

// A hand-out whose row lies on the branch the conversation goes on with, and
// nothing answered after it yet: the user may still withdraw its prompt
// (Escape before the answer begins), and the next prompt then names the
// withdrawn one's parent. Its own conversation awaits an answer or a new
// branch; any other conversation is past it: that one never read it.
Settlement unread(handout_state::State& state, bool same_conversation, Moment moment) {
  switch (moment) {
    case Moment::Hook:
    case Moment::Prompt:
      return same_conversation ? awaiting(*state.unconfirmed) : dropped(state);
    case Moment::TurnEnd:
      return awaiting(*state.unconfirmed);
    case Moment::SessionEnd:
      break;
  }
  // Freed, as a hand-out cut off by a shutdown: a resume of the conversation
  // may still go on from it, and its hooks then settle it by what it wrote.
  return {};
}

// A prompt's hand-out whose prompt the user withdrew before the first token
// (Escape, Ctrl-C): at the next prompt's hook (a new turn) its rows are still
// the conversation's newest, with no answer, note or error after them.
bool withdrawn(const handout_state::Unconfirmed& handout, std::string_view prompt_id, bool same_conversation,
               const transcript_seen::Look& seen) {
  return handout.at == handout_state::At::Prompt && same_conversation && !prompt_id.empty() &&
         !handout.prompt_id.empty() && prompt_id != handout.prompt_id && seen.newest;
}

}  // namespace

Settlement settle(handout_state::State& state, std::string_view prompt_id, std::string_view transcript,
                  Moment moment, const HoldsHead& holds_head) {
  if (!state.unconfirmed) return {};
  const bool at_prompt = moment == Moment::Prompt;
  if (at_prompt) moment = Moment::Hook;
  const handout_state::Unconfirmed& handout = *state.unconfirmed;
  const bool same_turn = !handout.prompt_id.empty() && handout.prompt_id == prompt_id;
  // A later hook of a prompt's turn shows the turn ran with the prompt's
  // output; its end alone does not (a blocked prompt's turn ends too).
  if (moment == Moment::Hook && handout.at == handout_state::At::Prompt && same_turn) return kept(state, holds_head);
  const auto seen = transcript_seen::look(handout.transcript, handout.offset, handout.tag, event_of(handout.at));
  const bool same_conversation = !transcript.empty() && transcript == handout.transcript;
  if (seen.cut_off) return cut_off(state, same_conversation, moment, holds_head);
  if (seen.found) state.blind = 0;
  if (seen.found && seen.standing == transcript_tree::Standing::Unread) {
    if (at_prompt && withdrawn(handout, prompt_id, same_conversation, seen)) return dropped(state);
    return unread(state, same_conversation, moment);
  }
  // Left on a branch the conversation no longer goes on with, or before its
  // last compaction: not in the model's context, and no later row brings it back.
  if (seen.found && seen.standing == transcript_tree::Standing::Left) return dropped(state);
  if (seen.kept()) return kept(state, holds_head);
  if (!seen.transcript) return kept(state, holds_head);
  if (moment == Moment::TurnEnd || (moment == Moment::Hook && same_turn)) return awaiting(handout);
  if (seen.host_rows || transcript_seen::traces(handout.transcript, handout.offset)) {
    state.blind = 0;
    return dropped(state);
  }
  if (++state.blind < MAX_BLIND) return dropped(state);
  state.blind = 0;
  Settlement given_up = kept(state, holds_head);
  given_up.gave_up = true;
  return given_up;
}

}  // namespace vesk::handout_settle
