/*
 * Decides from the age of the Psyche's `.more-done` sentinel whether the cadence echo commune is
 * due, and starts the `_echo-commune` handler for both the cadence and the forced fire.
 * echo_fire_decision stats the sentinel, sentinel_age reads its birth time (or modification time)
 * through statx, and decide turns the two into Fire, SkipNoSentinel or SkipSentinelFresh with the
 * time left. act_on_decision answers a fresh sentinel with a short pulse override. A due one fires
 * only when Self has a UUID-shaped session id and the sentinel could be unlinked first. Both fires
 * end in fire_echo_commune_inner, which builds the argv and hands it to ctx.spawn without waiting.
 */
#include "live/wrapper/echo_fire.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/subprocess.hpp"
#include "common/veskery.hpp"
#include "live/wrapper/orphan.hpp"

namespace vesk::wrapper::echo_fire {
namespace {

using SysClock = std::chrono::system_clock;

// Seconds plus nanoseconds of the statx stamp, truncated to the system clock's resolution.
SysClock::time_point to_time_point(const statx_timestamp& ts) {
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

std::string to_string(const EchoFireDecision& decision) {
  switch (decision.kind) {
    case EchoFireDecision::Kind::Fire:
      return "Fire";
    case EchoFireDecision::Kind::SkipNoSentinel:
      return "SkipNoSentinel";
    case EchoFireDecision::Kind::SkipSentinelFresh:
      break;
  }
  return fmt::format("SkipSentinelFresh(remaining={}s)", decision.remaining.count());
}

std::ostream& operator<<(std::ostream& os, const EchoFireDecision& decision) { return os << to_string(decision); }

std::optional<Seconds> sentinel_age(const fs::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) return std::nullopt;
  // The birth time is used only when statx reports it in the mask; otherwise the modification time
  // stands in.
  const auto born = to_time_point((st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime);
  const auto now = SysClock::now();
  // A stamp ahead of the clock would give a negative age; it reads as the largest age instead, so
  // decide fires rather than waiting.
  if (born > now) return Seconds{std::numeric_limits<uint64_t>::max()};
  // Truncated to whole seconds: an age of 59.9 s reads as 59.
  return Seconds{static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - born).count())};
}

EchoFireDecision decide(bool exists, std::optional<Seconds> age, Seconds window) {
  if (!exists) return EchoFireDecision::no_sentinel();
  // With a window of 900: age 330 gives fresh(570), age 900 or more fires, and an unreadable age
  // also fires.
  if (!age || *age >= window) return EchoFireDecision::fire();
  return EchoFireDecision::fresh(window - *age);
}

EchoFireDecision echo_fire_decision(const fs::path& sentinel, Seconds window) {
  struct stat st {};
  // Any stat failure, not only a missing file, counts as no sentinel; a later statx failure yields
  // an unknown age, which fires.
  if (::stat(sentinel.c_str(), &st) != 0) return EchoFireDecision::no_sentinel();
  return decide(true, sentinel_age(sentinel), window);
}

bool should_fire(const fs::path& sentinel, Seconds window) {
  return echo_fire_decision(sentinel, window).kind == EchoFireDecision::Kind::Fire;
}

uint64_t clamp_short_pulse(uint64_t secs) { return std::max(secs, SHORT_PULSE_FLOOR_SECS); }

// With period 300: 30 s left gives max(30, 60) = 60, then min(60, 300) = 60; 570 s left gives
// min(570, 300) = 300.
uint64_t short_pulse_override(Seconds remaining, uint64_t period) {
  return std::min(clamp_short_pulse(remaining.count()), period);
}

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self) {
  std::vector<std::string> argv{"_echo-commune"};
  if (force) argv.emplace_back("--force");
  if (forward_to_self) argv.emplace_back("--forward-to-self");
  argv.emplace_back(session_uuid);
  argv.emplace_back(self_id);
  argv.emplace_back(psyche_id);
  return argv;
}


std::optional<uint64_t> fire_echo_commune_if_due(const FireContext& ctx) {
  // The path is derived again in act_on_decision, so a decision made elsewhere still acts on this
  // Psyche's sentinel.
  return act_on_decision(ctx, echo_fire_decision(veskery::more_done_file(ctx.psyche_id), ECHO_COMMUNE_WINDOW));
}

std::optional<uint64_t> act_on_decision(const FireContext& ctx, const EchoFireDecision& decision) {
  const fs::path sentinel = veskery::more_done_file(ctx.psyche_id);
  switch (decision.kind) {
    case EchoFireDecision::Kind::SkipNoSentinel:
      return std::nullopt;
    case EchoFireDecision::Kind::SkipSentinelFresh:
      // Wakes the wrapper near the window's end instead of a full period later.
      return short_pulse_override(decision.remaining, ctx.period);
    case EchoFireDecision::Kind::Fire:
      break;
  }
  // The sentinel stays while there is nothing to summarise yet, so the fire
  // happens once Self's session is known.
  const auto uuid = orphan::read_self_session_uuid_from_info(ctx.self_id);
  if (!uuid || !id_validate::is_uuid_shape(*uuid)) {
    ctx.log("[ECHO-FIRE] cadence: Self has no valid session id yet; not firing");
    return std::nullopt;
  }
  // The sentinel is retired before the spawn; if unlink fails nothing is started, so a sentinel
  // cannot fire twice.
  if (::unlink(sentinel.c_str()) != 0) {
    ctx.log(fmt::format("[ECHO-FIRE] cadence: cannot retire {}: {}; not firing", sentinel.native(),
                        std::strerror(errno)));
    return std::nullopt;
  }
  ctx.log("[ECHO-FIRE] cadence: sentinel past the window, spawning _echo-commune");
  fire_echo_commune_inner(ctx, *uuid, false, false);
  // A fire leaves the pulse override as it is.
  return std::nullopt;
}

void fire_echo_commune_inner(const FireContext& ctx, std::string_view session_uuid, bool force,
                             bool forward_to_self) {
  const auto argv = build_inner_argv(session_uuid, ctx.self_id, ctx.psyche_id, force, forward_to_self);
  subprocess::Command cmd{ctx.exe, argv, {}, std::nullopt};
  // The child is only started, never waited on; its pid is logged only.
  auto pid = ctx.spawn(subprocess::no_window(cmd));
  if (!pid) {
    ctx.log(fmt::format("[ECHO-FIRE] spawn FAILED: {}", pid.error().message));
    return;
  }
  ctx.log(fmt::format("[ECHO-FIRE] spawned _echo-commune pid={}", *pid));
}

void fire_echo_commune_force(const FireContext& ctx, std::string_view prior_uuid, bool forward_to_self,
                             std::string_view source) {
  ctx.log(fmt::format("[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
                      prior_uuid, forward_to_self ? "true" : "false", source));
  // Skips the sentinel, the window and the session-id shape check that the cadence fire makes.
  fire_echo_commune_inner(ctx, prior_uuid, true, forward_to_self);
}

}  // namespace vesk::wrapper::echo_fire
