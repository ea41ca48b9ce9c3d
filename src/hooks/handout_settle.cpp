#include "hooks/handout_settle.hpp"

#include "road/transcript_seen.hpp"

namespace vesk::handout_settle {
namespace {

// Its rows are delivered, and a split message moves on in the hand-out's
// conversation.
Settlement kept(handout_state::State& state) {
  Settlement out;
  out.marks.delivered = state.unconfirmed->rows;
  out.marks.parts = handout::parts_of(state.unconfirmed->progress, state.unconfirmed->session);
  state.unconfirmed.reset();
  return out;
}

// Its rows go out again, and a split message from the part that was lost.
Settlement dropped(handout_state::State& state) {
  state.unconfirmed.reset();
  return {};
}

}  // namespace

Settlement settle(handout_state::State& state, std::string_view prompt_id, Moment moment) {
  if (!state.unconfirmed) return {};
  const handout_state::Unconfirmed& handout = *state.unconfirmed;
  const bool same_turn = !handout.prompt_id.empty() && handout.prompt_id == prompt_id;
  // A later hook of a prompt's turn shows the turn ran with the prompt's
  // output; its end alone does not (a blocked prompt's turn ends too).
  if (moment == Moment::Hook && handout.at == handout_state::At::Prompt && same_turn) return kept(state);
  const auto seen = transcript_seen::look(handout.transcript, handout.offset, handout.tag);
  if (seen.found) {
    state.blind = 0;
    return kept(state);
  }
  if (!seen.transcript) return kept(state);
  if (moment == Moment::TurnEnd || (moment == Moment::Hook && same_turn)) {
    Settlement waiting;
    waiting.marks.held = handout_state::held_rows(handout);
    waiting.awaiting = true;
    return waiting;
  }
  if (seen.host_rows || transcript_seen::traces(handout.transcript, handout.offset)) {
    state.blind = 0;
    return dropped(state);
  }
  if (++state.blind < MAX_BLIND) return dropped(state);
  state.blind = 0;
  Settlement given_up = kept(state);
  given_up.gave_up = true;
  return given_up;
}

}  // namespace vesk::handout_settle
