// The Touch health loop: every minute it looks at each Psyche whose perch has
// `ready` and judges its wrapper by the pid file (alive, this tool's, started
// as `_psyche-wrapper <self id>`). Between two turns a wrapper runs no poll,
// so only a wrapper found unhealthy on two checks in a row counts as dead; it
// is reported to the Spine once per death as "PSYCHE_DEAD: <psyche id>".
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::touch_loop {

inline constexpr std::string_view TOUCH_COMMAND = "_touch-wrapper";
inline constexpr std::chrono::seconds CHECK_INTERVAL{60};

// Misses in a row per Psyche id; a Psyche is reported when its count
// reaches 2 and not again until it was seen healthy.
using MissCounts = std::map<std::string, int>;

// One check of every ready Psyche; returns the Psyche ids to report now.
std::vector<std::string> check_psyches(MissCounts& misses);

// The values of `_touch-wrapper SPINE_ID TOUCH_ID`.
struct TouchWrapperArgs {
  std::string spine_id;
  std::string touch_id;
};

// The hidden `_touch-wrapper SPINE_ID TOUCH_ID`.
int run(const TouchWrapperArgs& args);

}  // namespace vesk::touch_loop
