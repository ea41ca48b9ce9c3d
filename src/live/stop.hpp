// Stopping a live agent without a signoff: the Psyche's `ready` goes (the
// wrapper's stop signal), its inner poll is ended so the wrapper wakes to see
// it, Self's listener is ended and Self's perch soft-stopped, and a wrapper
// still alive after a grace period is ended through its pid file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::live::stop {

inline constexpr std::chrono::milliseconds WRAPPER_GRACE{3000};

struct StopOutcome {
  bool wrapper_exited = false;  // the wrapper ended on its own within the grace
  bool wrapper_killed = false;  // it had to be ended
  std::optional<std::string> failure;  // why the agent may still be up
};

// The id must already be checked.
StopOutcome stop_live(std::string_view self_id, std::chrono::milliseconds grace = WRAPPER_GRACE);

// The values of `live stop [ID] [--all]`.
struct StopArgs {
  std::optional<std::string> id;
  bool all = false;
};

// `live stop [ID] [--all]`: "LIVE_STOPPED:<id>" for each agent taken down,
// otherwise one "LIVE-STOP: ..." line and exit status 1, as `stop` does.
int run(const StopArgs& args);

}  // namespace vesk::live::stop
