// When the Psyche wrapper starts an echo commune: on its cadence, once Self
// has gone idle (the idle hook's `.more-done` sentinel) and stayed so for the
// commune window, and at once when Self's session was cleared or compacted.
// Both fires start the `_echo-commune` handler detached and never wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/subprocess.hpp"

namespace vesk::wrapper::echo_fire {

namespace fs = std::filesystem;

// Whole seconds; wide enough for "older than anything" (2^64 - 1).
using Seconds = std::chrono::duration<uint64_t>;

inline constexpr Seconds ECHO_COMMUNE_WINDOW{900};
inline constexpr uint64_t SHORT_PULSE_FLOOR_SECS = 60;

struct EchoFireDecision {
  enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
  Kind kind = Kind::SkipNoSentinel;
  Seconds remaining{0};  // SkipSentinelFresh only: window - age, in (0, window]

  static EchoFireDecision fire() { return {Kind::Fire, Seconds{0}}; }
  static EchoFireDecision no_sentinel() { return {Kind::SkipNoSentinel, Seconds{0}}; }
  static EchoFireDecision fresh(Seconds left) { return {Kind::SkipSentinelFresh, left}; }
  bool operator==(const EchoFireDecision&) const = default;
};

// "Fire", "SkipNoSentinel" or "SkipSentinelFresh(remaining=570s)".
std::string to_string(const EchoFireDecision& decision);
std::ostream& operator<<(std::ostream& os, const EchoFireDecision& decision);

// Time since the file was created (its birth time; the modification time
// where the file system keeps none). A time in the future reads as the
// largest age. None when the file's metadata cannot be read.
std::optional<Seconds> sentinel_age(const fs::path& path);

// The decision for an age: absent file, unknown age, or one at least the
// window fires; a younger one waits for the rest of the window.
EchoFireDecision decide(bool exists, std::optional<Seconds> age, Seconds window);
EchoFireDecision echo_fire_decision(const fs::path& sentinel, Seconds window);
bool should_fire(const fs::path& sentinel, Seconds window);

// The short pulse that wakes the wrapper near the window's end: never under
// 60 seconds.
uint64_t clamp_short_pulse(uint64_t secs);

// The one-shot pulse override for a fresh sentinel: the clamped remainder,
// but never longer than the wrapper's own period (it may only shorten a wait).
uint64_t short_pulse_override(Seconds remaining, uint64_t period);

// "_echo-commune" [--force] [--forward-to-self] <uuid> <self> <psyche>: the
// flags always before the positional values.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self);

// What the fires need of the wrapper.
struct FireContext {
  std::string self_id;
  std::string psyche_id;
  fs::path exe;     // this executable, started as the handler
  uint64_t period;  // the wrapper's pulse period, in seconds
  std::function<void(const std::string&)> log;
  // Starts a detached child; the wrapper's tests put a fake in its place.
  std::function<Result<uint32_t>(const subprocess::Command&)> spawn = subprocess::spawn_detached;
};

// The cadence fire, once per wrapper turn. Returns the one-shot pulse
// override to set, or none to leave it as it is. A fire retires the sentinel
// first: a sentinel that cannot be removed fires nothing, so one sentinel
// starts at most one commune.
std::optional<uint64_t> fire_echo_commune_if_due(const FireContext& ctx);
// The same for a decision already taken (sentinel ages cannot be set in tests).
std::optional<uint64_t> act_on_decision(const FireContext& ctx, const EchoFireDecision& decision);

// Starts one detached handler; a failed start is logged and nothing more.
void fire_echo_commune_inner(const FireContext& ctx, std::string_view session_uuid, bool force,
                             bool forward_to_self);

// The forced fire for FIRE_ECHO_COMMUNE_NOW: no sentinel, no window.
void fire_echo_commune_force(const FireContext& ctx, std::string_view prior_uuid, bool forward_to_self,
                             std::string_view source);

}  // namespace vesk::wrapper::echo_fire
