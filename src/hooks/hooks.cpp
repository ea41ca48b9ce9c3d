#include "hooks/hooks.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/guard.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/handout.hpp"
#include "hooks/handout_reply.hpp"
#include "hooks/handout_settle.hpp"
#include "hooks/handout_state.hpp"
#include "hooks/version_changelog.hpp"
#include "road/hook_output.hpp"
#include "road/perch_stop.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"
#include "road/spool_holds.hpp"
#include "road/spool_parts.hpp"
#include "road/spool_take.hpp"

namespace vesk::hooks {
namespace {

namespace fs = std::filesystem;
using handout_reply::Form;
using handout_reply::Reply;
using handout_reply::Turn;

// A registry row counts only while its pid is the perch's own poll (the check
// `stop` makes): a poll that died leaves its row, and the number may belong
// to any process since. Such a row is passed over here, not removed: a poll
// in another pid namespace has a pid that means nothing here.
bool poll_is_listening(std::string_view id, const fs::path& base) {
  const auto pid = registry::lookup_pid(id, base);
  return pid && perch_stop::is_perch_process(*pid, id);
}

// Hooks run on every tool call, and most find nothing waiting. The spool's
// marker stamp as of the last hook read that left nothing pending is kept in
// the perch, so while the marker stays as it was (and not for longer than the
// marker is trusted) a hook opens neither the registry nor the spool. Only a
// marker that exists is noted: whatever removes it (a soft stop at the
// session's end, a setup) makes its stamp "no marker", which then never
// matches a note, and a marker made again has times past any noted.
struct NothingPending {
  spool::MarkerStamp stamp;
  int64_t recorded_ns = 0;
};

fs::path nothing_pending_file(const fs::path& base, std::string_view id) {
  return veskery::hooks_read_file_in(veskery::perch_dir_in(base, id));
}

std::optional<NothingPending> read_nothing_pending(const fs::path& base, std::string_view id) {
  auto text = veskery::read_file(nothing_pending_file(base, id), {256, false});
  if (!text) return std::nullopt;
  NothingPending seen;
  int exists = 0;
  unsigned long long ino = 0;
  long long mtime = 0, ctime = 0, recorded = 0;
  if (std::sscanf(text->c_str(), "%d %llu %lld %lld %lld", &exists, &ino, &mtime, &ctime, &recorded) != 5)
    return std::nullopt;
  seen.stamp = {exists != 0, static_cast<ino_t>(ino), mtime, ctime};
  seen.recorded_ns = recorded;
  return seen;
}

bool known_empty(const fs::path& base, std::string_view id, const spool::MarkerStamp& stamp) {
  if (!stamp.exists) return false;
  const auto seen = read_nothing_pending(base, id);
  if (!seen || !(seen->stamp == stamp)) return false;
  const int64_t age_ns = time::now_ns() - seen->recorded_ns;
  return age_ns >= 0 && age_ns < std::chrono::nanoseconds(spool::MARKER_TRUST_PERIOD).count();
}

// With no marker, one is made instead, for the next hook to note once it has
// settled: a spool with no marker would be read at every hook.
void record_nothing_pending(const fs::path& base, std::string_view id, const spool::MarkerStamp& stamp) {
  if (!stamp.exists) {
    spool::touch_has_messages(id, base);
    return;
  }
  if (!spool::marker_settled(stamp)) return;
  (void)veskery::atomic_write_string(
      nothing_pending_file(base, id),
      fmt::format("{} {} {} {} {}\n", stamp.exists ? 1 : 0, static_cast<unsigned long long>(stamp.ino),
                  stamp.mtime_ns, stamp.ctime_ns, time::now_ns()));
}

// A split message's next part, when the spool says where it begins in this
// conversation: only that part is read and rendered. None when the whole
// road must be taken (no such part, or the row no longer matches); false
// when the part did not go out.
std::optional<bool> hand_out_part(const Reply& reply, const spool_parts::Conversation& conversation,
                                  std::string_view id, const fs::path& base, const spool_holds::Marks& settled) {
  bool offered = false;
  bool unusable = false;
  const auto taken = spool_take::take_slices(
      id, base, conversation,
      [&](const spool_take::RowSlices& row) {
        offered = true;
        return reply(row, unusable);
      },
      settled);
  if (taken.ok() && *taken) return true;
  // Once a block may have been printed, nothing more goes out in this hook.
  if (offered && !unusable) return false;
  return std::nullopt;
}

// Says once, in the hook's log, that a hand-out counts as delivered with no
// word of the host's on it.
void note_given_up(std::string_view id) {
  std::fprintf(stderr,
               "[vesk] hook: %u hand-outs in a row for %s left no trace in the session's transcript, nor did "
               "any other hook or an interrupt: the last counts as delivered (the host may no longer keep hook "
               "output as vesk reads it)\n",
               handout_settle::MAX_BLIND, std::string(id).c_str());
}

// The perch of the session whose hooks may take its messages, when it has a
// spool.
struct PerchAt {
  std::string id;
  fs::path base;
  fs::path dir;
};

PerchAt perch_at(std::string id) {
  PerchAt at{std::move(id), veskery::veskery_dir(), {}};
  at.dir = veskery::perch_dir_in(at.base, at.id);
  return at;
}

bool has_spool(const PerchAt& perch) {
  std::error_code ec;
  return fs::exists(veskery::spool_file_in(perch.dir), ec);
}

std::optional<PerchAt> spooled_perch(const hook_input::Parsed& input) {
  auto id = session_perch(input);
  if (!id) return std::nullopt;
  PerchAt at = perch_at(std::move(*id));
  if (!has_spool(at)) return std::nullopt;
  return at;
}

// The session's perch as the lookup finds it, before its owner is checked.
std::optional<std::string> found_perch(const hook_input::Parsed& input, Find find,
                                       hook_output::PerchLookup& lookup) {
  const auto fields = input.fields({"session_id", "agent_id"});
  if (!fields || fields->has("agent_id")) return std::nullopt;
  const auto session = fields->text("session_id");
  if (!session) return std::nullopt;
  std::optional<std::string> id;
  switch (find) {
    case Find::Adopting:
      id = hook_output::find_perch_by_session(*session, lookup);
      break;
    case Find::Recorded:
      id = hook_output::lookup_perch_by_session(*session, lookup);
      break;
    case Find::Cached:
      id = hook_output::cached_perch_by_session(*session);
      break;
  }
  if (!id || !veskery::is_plain_component(*id)) return std::nullopt;
  return id;
}

// One session may run in two host processes at once (`-p --resume` beside
// the open one): the messages are the owner's while it runs.
bool may_take(std::string_view id, hook_output::PerchLookup& lookup) {
  const auto record = types::read_info(veskery::info_file(id));
  return record && !lookup.held_elsewhere(*record);
}

// Records the state a settle moved on, and says so once when it gave up.
void record(const PerchAt& perch, const handout_state::State& before, const handout_state::State& state,
            const handout_settle::Settlement& settled) {
  if (!(state == before)) handout_state::write(perch.dir, state);
  if (settled.gave_up) note_given_up(perch.id);
}

// Whether a hand-out's conversation holds the parts before the last one it
// gave, as the perch's spool records them.
handout_settle::HoldsHead holds_head_in(const PerchAt& perch) {
  return [&perch](const handout_state::Unconfirmed& handout) {
    return spool_parts::holds_head(perch.id, perch.base, *handout.ends, handout.session, handout.transcript);
  };
}

// A settle with nothing handed out now: the marks, then the record.
void settle_alone(const PerchAt& perch, handout_state::State& state, std::string_view prompt_id,
                  std::string_view transcript, handout_settle::Moment moment) {
  const handout_state::State before = state;
  const auto settled = handout_settle::settle(state, prompt_id, transcript, moment, holds_head_in(perch));
  if (settled.awaiting) return;
  if (spool_holds::settle(perch.id, perch.base, settled.marks).ok()) record(perch, before, state, settled);
}

// An older release kept a split message's progress in the hooks' record, with
// no conversation: it is taken to be this one's, once.
void take_over_progress(handout_state::State& state, spool_holds::Marks& marks, std::string_view session) {
  if (!state.progress) return;
  if (!marks.parts) marks.parts = handout::parts_of(state.progress, session, {});
  state.progress.reset();
}

// What this conversation holds of split messages: the kept parts its
// transcript shows in the model's context, and the part this hook's settle
// has just shown kept. A spool whose parts cannot be read holds none for it:
// such a message starts over from its head.
spool_parts::Conversation conversation_of(const PerchAt& perch, const Turn& turn, const spool_holds::Marks& settled) {
  auto out = spool_parts::conversation(perch.id, perch.base, turn.session, turn.transcript.value_or(fs::path()));
  if (settled.parts) {
    out.any = true;
    if (out.in_context && !settled.parts->tag.empty()) out.in_context->insert(settled.parts->tag);
  }
  return out;
}

// Hands the perch's oldest pending messages to the host, as many as one
// reply shows. A perch that never had a message has no spool to open.
void hand_out(const hook_input::Parsed& input, Form form) {
  const auto perch = spooled_perch(input);
  if (!perch) return;
  const auto turn = handout_reply::turn_of(input, form);
  if (!turn) return;
  const std::string& id = perch->id;
  const fs::path& base = perch->base;
  // Taken before the read: an insert that lands during it changes the marker
  // afterwards, and the next hook reads again.
  const spool::MarkerStamp stamp = spool::marker_stamp(id, base);
  if (known_empty(base, id, stamp)) return;
  // The stream poll delivers to its own session; the hooks would race it.
  // They only settle a hand-out of theirs, whose rows the poll then gets.
  const bool listening = poll_is_listening(id, base);
  if (listening && !handout_state::read(perch->dir).unconfirmed) return;
  // A poll that registers after that check, or one that has unregistered but
  // not yet marked what it printed, still holds the drain lock.
  const auto lock = spool::DrainLock::try_acquire(id, base);
  if (!lock) return;
  handout_state::State state = handout_state::read(perch->dir);
  const std::string transcript = turn->transcript ? turn->transcript->string() : std::string();
  const auto moment = form == Form::Text ? handout_settle::Moment::Prompt : handout_settle::Moment::Hook;
  if (listening) return settle_alone(*perch, state, turn->prompt_id, transcript, moment);
  const handout_state::State before = state;
  // Marked with this hook's read, in one transaction: a hook that fails
  // leaves both the marks and the state as they were.
  auto settled = handout_settle::settle(state, turn->prompt_id, transcript, moment, holds_head_in(*perch));
  if (settled.awaiting) return;
  take_over_progress(state, settled.marks, turn->session);
  const auto conversation = conversation_of(*perch, *turn, settled.marks);
  const Reply reply{id, form, *turn, state};
  auto done = hand_out_part(reply, conversation, id, base, settled.marks);
  if (!done) {
    bool offered = false;
    const auto taken = spool_take::take_batch(
        id, base, handout_reply::HOOK_BATCH,
        [&](const spool_take::Batch& batch) {
          offered = true;
          return reply(batch);
        },
        settled.marks, conversation);
    done = taken.ok();
    if (taken.ok() && !offered) {
      record_nothing_pending(base, id, stamp);
      state = {};
    }
  }
  if (*done) record(*perch, before, state, settled);
}

int guarded(void (*work)(const hook_input::Parsed&)) {
  guard::swallow([&] {
    const hook_input::Parsed input(hook_input::read_all_stdin());
    work(input);
  });
  return 0;
}

void check(const hook_input::Parsed& input) {
  // Each reader asks for its own keys: a malformed session id must not hide
  // the event name from the Stop road, which then finds the session's perch
  // by its Claude process instead.
  const auto fields = input.fields({"hook_event_name"});
  if (!fields) return;
  const auto event = fields->text("hook_event_name");
  // The host shows a Stop hook's output to nobody: no messages there.
  if (event && version_changelog::is_stop_event(*event)) {
    settle_at_end(input, handout_settle::Moment::TurnEnd);
    version_changelog::remind_on_stop(input);
    return;
  }
  if (event && event != "PreToolUse") return;
  hand_out(input, Form::Context);
}

void prompt(const hook_input::Parsed& input) {
  hand_out(input, Form::Text);
}

void read_only(const hook_input::Parsed& /*input*/) {}

}  // namespace

int run_check() { return guarded(check); }
int run_prompt() { return guarded(prompt); }
int run_subagent_start() { return guarded(read_only); }
int run_subagent_stop() { return guarded(read_only); }

void settle_at_end(const hook_input::Parsed& input, handout_settle::Moment moment) {
  guard::swallow([&] {
    // The end moves no perch to the session: SessionEnd's clean-up ends the
    // session's perches, and must not find others moved to it. A turn's end,
    // at every turn, looks only where the turn's hooks left the perch: a
    // hand-out the cache lost meanwhile awaits a later hook, or its hold's end.
    hook_output::PerchLookup lookup;
    const Find find = moment == handout_settle::Moment::SessionEnd ? Find::Recorded : Find::Cached;
    const auto id = found_perch(input, find, lookup);
    if (!id) return;
    const PerchAt perch = perch_at(*id);
    // Most turns end with nothing awaiting: neither the record nor the spool
    // is read, and no lock taken.
    if (!handout_state::read(perch.dir).unconfirmed) return;
    if (!may_take(perch.id, lookup) || !has_spool(perch)) return;
    const auto lock = spool::DrainLock::try_acquire(perch.id, perch.base);
    if (!lock) return;
    handout_state::State state = handout_state::read(perch.dir);
    const auto turn = input.fields({"prompt_id"});
    const auto conversation = input.fields({"transcript_path"});
    settle_alone(perch, state, turn ? turn->text("prompt_id").value_or("") : "",
                 conversation ? conversation->text("transcript_path").value_or("") : "", moment);
  });
}

std::optional<std::string> session_perch(const hook_input::Parsed& input, Find find) {
  hook_output::PerchLookup lookup;
  auto id = found_perch(input, find, lookup);
  if (!id || !may_take(*id, lookup)) return std::nullopt;
  return id;
}

}  // namespace vesk::hooks
