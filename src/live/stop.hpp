// Stopping a live agent without a signoff: the Psyche's `ready` goes, the
// wrapper is asked to end (it ends its inner poll or its turn's processes
// first) and killed when it is still there after a grace period, the
// Psyche's perch and Self's listener are stopped and Self's perch is
// soft-stopped. A stop and a start or revive of one agent never interleave.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "live/start.hpp"

namespace vesk::live::stop {

inline constexpr std::chrono::milliseconds WRAPPER_GRACE = start::WRAPPER_END_GRACE;

struct StopOutcome {
  bool wrapper_exited = false;  // the wrapper ended when asked, within the grace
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
