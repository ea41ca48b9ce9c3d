#include "hooks/hooks.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/guard.hpp"
#include "common/process.hpp"
#include "common/time.hpp"
#include "common/veskery.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/hook_reply.hpp"
#include "hooks/version_changelog.hpp"
#include "road/envelope.hpp"
#include "road/hook_output.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"

namespace vesk::hooks {
namespace {

namespace fs = std::filesystem;

bool poll_is_listening(std::string_view id, const fs::path& base) {
  const auto pid = registry::lookup_pid(id, base);
  return pid && process::is_process_alive(*pid);
}

// Hooks run on every tool call, and most find nothing waiting. The spool's
// marker stamp as of the last hook read that left nothing pending is kept in
// the perch, so while the marker stays as it was (and not for longer than the
// marker is trusted) a hook opens neither the registry nor the spool.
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
  const auto seen = read_nothing_pending(base, id);
  if (!seen || !(seen->stamp == stamp)) return false;
  const int64_t age_ns = time::now_ns() - seen->recorded_ns;
  return age_ns >= 0 && age_ns < std::chrono::nanoseconds(spool::MARKER_TRUST_PERIOD).count();
}

void record_nothing_pending(const fs::path& base, std::string_view id, const spool::MarkerStamp& stamp) {
  if (!spool::marker_settled(stamp)) return;
  (void)veskery::atomic_write_string(
      nothing_pending_file(base, id),
      fmt::format("{} {} {} {} {}\n", stamp.exists ? 1 : 0, static_cast<unsigned long long>(stamp.ino),
                  stamp.mtime_ns, stamp.ctime_ns, time::now_ns()));
}

// Hands the perch's oldest pending rows to `print`; they count as delivered only
// when it succeeds. A perch that never had a message has no spool to open.
template <class Print>
void hand_out(const hook_input::Parsed& input, Print print) {
  const auto id = session_perch(input);
  if (!id) return;
  const fs::path base = veskery::veskery_dir();
  std::error_code ec;
  if (!fs::exists(veskery::spool_file_in(veskery::perch_dir_in(base, *id)), ec)) return;
  // Taken before the read: an insert that lands during it changes the marker
  // afterwards, and the next hook reads again.
  const spool::MarkerStamp stamp = spool::marker_stamp(*id, base);
  if (known_empty(base, *id, stamp)) return;
  // The stream poll delivers to its own session; the hooks would race it.
  if (poll_is_listening(*id, base)) return;
  // A poll that registers after that check, or one that has unregistered but
  // not yet marked what it printed, still holds the drain lock.
  const auto lock = spool::DrainLock::try_acquire(*id, base);
  if (!lock) return;
  // One batch, bounded as the poll's: the rest goes out at the next prompt or
  // tool call rather than in one context the host cannot usefully show.
  bool handed_out = false;
  const auto drained = spool::drain_batch_to(*id, base, spool::BatchLimits{},
                                             [&](const std::vector<protocol::Message>& messages) {
                                               handed_out = true;
                                               return print(render_messages(*id, messages));
                                             });
  if (drained.ok() && !handed_out) record_nothing_pending(base, *id, stamp);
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
  if (event == "Stop") {
    version_changelog::remind_on_stop(input);
    return;
  }
  if (event && event != "PreToolUse") return;
  hand_out(input, [](const std::string& text) { return hook_reply::print_context("PreToolUse", text); });
}

void prompt(const hook_input::Parsed& input) {
  hand_out(input, [](const std::string& text) { return hook_reply::print(text + "\n"); });
}

void read_only(const hook_input::Parsed& /*input*/) {}

}  // namespace

int run_check() { return guarded(check); }
int run_prompt() { return guarded(prompt); }
int run_subagent_start() { return guarded(read_only); }
int run_subagent_stop() { return guarded(read_only); }

std::string render_messages(std::string_view perch_id, const std::vector<protocol::Message>& drained) {
  std::string out = "<vesk_messages>\n";
  for (const auto& message : drained) {
    out += envelope::render_event_line(perch_id, message);
    out += '\n';
  }
  out += "</vesk_messages>";
  return out;
}

std::optional<std::string> session_perch(const hook_input::Parsed& input) {
  const auto fields = input.fields({"session_id", "agent_id"});
  if (!fields || fields->has("agent_id")) return std::nullopt;
  const auto session = fields->text("session_id");
  if (!session) return std::nullopt;
  auto id = hook_output::find_perch_by_session(*session);
  if (!id || !veskery::is_plain_component(*id)) return std::nullopt;
  return id;
}

}  // namespace vesk::hooks
