#include "hooks/handout_reply.hpp"

#include <fmt/format.h>

#include "common/time.hpp"
#include "road/transcript_seen.hpp"

namespace vesk::handout_reply {
namespace {

std::string reply_of(Form form, std::string_view block) {
  return form == Form::Text ? std::string(block) + "\n" : hook_reply::context_json("PreToolUse", block) + "\n";
}

// The whole reply counts, not only what the host measures of it: escaping
// cannot then push it over.
bool fits_reply(Form form, std::string_view block) {
  return reply_of(form, block).size() <= hook_reply::MAX_OUTPUT_BYTES;
}

// The bounds of what a hand-out's record keeps of the hook's input (a
// prompt id is a UUID, a path at most PATH_MAX): a record past its reader's
// cap would read as none, and every hook would hand the same rows out again.
constexpr size_t MAX_PROMPT_ID_BYTES = 1024;
constexpr size_t MAX_SESSION_ID_BYTES = 1024;
constexpr size_t MAX_TRANSCRIPT_PATH_BYTES = 4096;
// Escaped, a byte takes at most six (\u001f); a row id at most 20 digits and
// a comma.
static_assert(6 * (MAX_PROMPT_ID_BYTES + MAX_SESSION_ID_BYTES + MAX_TRANSCRIPT_PATH_BYTES) + HOOK_BATCH.rows * 21 +
                      1024 <
                  handout_state::MAX_RECORD_BYTES,
              "a hand-out's record must fit its reader's cap");

// A tag no earlier hand-out of this perch carried: the hooks of a perch take
// turns under its drain lock, and the clock moves between them.
std::string new_tag() { return fmt::format("{:x}", static_cast<uint64_t>(time::now_ns())); }

}  // namespace

std::optional<Turn> turn_of(const hook_input::Parsed& input, Form form) {
  Turn turn;
  turn.at = form == Form::Text ? handout_state::At::Prompt : handout_state::At::Tool;
  if (const auto fields = input.fields({"prompt_id"})) turn.prompt_id = fields->text("prompt_id").value_or("");
  if (const auto fields = input.fields({"session_id"})) turn.session = fields->text("session_id").value_or("");
  if (turn.session.size() > MAX_SESSION_ID_BYTES) return std::nullopt;
  if (const auto fields = input.fields({"transcript_path"})) {
    const auto path = fields->text("transcript_path");
    if (path && path->size() > MAX_TRANSCRIPT_PATH_BYTES) return std::nullopt;
    if (path && fs::path(*path).is_absolute()) turn.transcript = fs::path(*path);
  }
  if (turn.prompt_id.size() > MAX_PROMPT_ID_BYTES) return std::nullopt;
  return turn;
}

std::string Reply::tag() const { return turn.transcript ? new_tag() : std::string(); }

handout::Fits Reply::fits() const {
  return [form = form](std::string_view text) { return fits_reply(form, text); };
}

// A prompt hook whose turn the transcript already named when the hook
// began is a queued prompt's: its hand-out is settled as a tool call's.
handout_state::At Reply::at(uint64_t offset) const {
  if (turn.at != handout_state::At::Prompt || !turn.transcript) return turn.at;
  return transcript_seen::names_turn(*turn.transcript, offset, turn.prompt_id) ? handout_state::At::Queued : turn.at;
}

uint64_t Reply::offset() const { return turn.transcript ? transcript_seen::size_now(*turn.transcript) : 0; }

std::optional<spool_holds::Marks> Reply::send(const handout::Block& block, const std::string& tag,
                                              uint64_t offset) const {
  if (block.text.empty()) return std::nullopt;
  const handout_state::At where = at(offset);
  if (!hook_reply::print(reply_of(form, block.text))) return std::nullopt;
  auto parts = handout::parts_of(block.progress, turn.session, tag);
  if (!turn.transcript) return spool_holds::Marks{block.done, {}, std::nullopt, std::move(parts)};
  state.unconfirmed = handout_state::Unconfirmed{
      tag, turn.transcript->string(), offset, turn.prompt_id, block.done, block.progress, where, turn.session,
      block.ends};
  // Should no later hook settle it before its hold runs out, the spool's
  // next reader settles it by the same transcript, and the split message
  // moves on as this conversation's.
  return spool_holds::Marks{{},
                            handout_state::held_rows(*state.unconfirmed),
                            spool_holds::Proof{tag, turn.transcript->string(), offset, block.done},
                            std::move(parts)};
}

std::optional<spool_holds::Marks> Reply::operator()(const spool_take::Batch& batch) const {
  const std::string t = tag();
  const uint64_t at = offset();
  std::optional<handout::Progress> going_on;
  if (batch.parts) going_on = handout::progress_of(*batch.parts);
  return send(handout::compose(perch_id, batch.rows, batch.pending, going_on, t, fits()), t, at);
}

std::optional<spool_holds::Marks> Reply::operator()(const spool_take::RowSlices& row, bool& unusable) const {
  const std::string t = tag();
  const uint64_t at = offset();
  const auto block = handout::compose_part(row, handout::progress_of(row.parts), t, fits());
  unusable = !block;
  if (!block) return std::nullopt;
  return send(*block, t, at);
}

}  // namespace vesk::handout_reply
