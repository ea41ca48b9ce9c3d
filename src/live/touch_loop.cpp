/*
 * The Touch process: after start_as claims its perch, it wakes each second while both its own and
 * the Spine's `ready` markers exist. Every CHECK_INTERVAL it calls check_psyches and delivers a
 * PSYCHE_DEAD marker message to the Spine for each Psyche returned. check_psyches keeps the miss
 * counts across calls through the map the loop owns.
 */
#include "live/touch_loop.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/veskery.hpp"
#include "live/boot_spine.hpp"
#include "live/live_ids.hpp"
#include "live/start.hpp"
#include "live/supervisor_perch.hpp"
#include "road/deliver.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::touch_loop {
namespace {

constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

}  // namespace

// `seen` replaces `misses` whole. A healthy Psyche is stored as 0, and a Psyche no longer ready or
// listed is dropped. For example, miss counts 1, 2, 3 report only at 2, and a healthy check resets
// the count so that a later death is reported again.
std::vector<std::string> check_psyches(MissCounts& misses) {
  std::vector<std::string> report;
  const auto perches = veskery_perches::enumerate_perches();
  // A failed enumeration reports nothing and leaves the counts as they were.
  if (!perches) return report;
  MissCounts seen;
  for (const auto& [id, record] : *perches) {
    if (record.state != types::PerchState::Psyche || !id.ends_with(PSYCHE_SUFFIX)) continue;
    if (!live::supervisor_perch::is_ready(id)) continue;
    // For example, "a-psyche" gives "a".
    const std::string self_id = id.substr(0, id.size() - PSYCHE_SUFFIX.size());
    if (live::live_ids::id_problem(self_id)) continue;
    int count = 0;
    if (!live::start::healthy_wrapper_pid(self_id)) {
      const auto prev = misses.find(id);
      count = (prev == misses.end() ? 0 : prev->second) + 1;
      if (count == 2) report.push_back(id);
    }
    seen[id] = count;
  }
  misses = std::move(seen);
  return report;
}

int run(const TouchWrapperArgs& args) {
  const auto running = live::supervisor_perch::start_as("TOUCH", args.spine_id, args.touch_id, args.touch_id,
                                                        types::PerchState::Touch);
  if (!running) return 1;
  MissCounts misses;
  auto next = std::chrono::steady_clock::now();
  while (live::supervisor_perch::is_ready(args.touch_id) && live::supervisor_perch::is_ready(args.spine_id)) {
    if (std::chrono::steady_clock::now() >= next) {
      for (const auto& psyche : check_psyches(misses)) {
        try {
          // A failed delivery is dropped and never repeated, since the count moves past 2.
          deliver::deliver_body(args.spine_id, args.touch_id, fmt::format("{}{}", boot_spine::PSYCHE_DEAD_MARKER, psyche));
        } catch (const std::exception&) {
        }
      }
      next = std::chrono::steady_clock::now() + CHECK_INTERVAL;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}

}  // namespace vesk::touch_loop
