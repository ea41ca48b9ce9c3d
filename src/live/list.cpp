/*
 * Builds and prints two listings from the perch records. live_list_text keeps live perches whose
 * online state the --all/--offline mode shows, optionally only those with history in the current
 * repository. For each one it marks whether the agent's Psyche is online. psyche_list_text lists
 * Psyche perches with their wrapper pid and generation. Both build the whole text before anything
 * is printed, so a failure to enumerate perches prints only the tagged error line.
 */
#include "live/list.hpp"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "common/list_filter.hpp"
#include "common/veskery.hpp"
#include "live/context_history.hpp"
#include "live/live_ids.hpp"
#include "live/start.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::live::list {
namespace {

const char* online_word(bool online) { return online ? "online" : "offline"; }

// Returns 1 on an error or when flushing stdout fails, so output lost to a closed or full stream
// is not reported as success.
int print(std::string_view tag, const Result<std::string>& text) {
  if (!text) {
    live_ids::print_error(tag, text.error().message);
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

Result<std::string> live_list_text(bool all, bool offline, bool here) {
  const auto mode = list_filter::ListMode::from_flags(all, offline);
  std::vector<std::string> names;
  if (here) names = veskery_perches::derive_current_repo_names();
  const auto perches = veskery_perches::enumerate_perches();
  if (!perches) return perches.error();
  std::string text;
  for (const auto& [id, record] : *perches) {
    // Live perches whose id fails validation are skipped without any message.
    if (record.state != types::PerchState::Live || live_ids::id_problem(id)) continue;
    const bool online = veskery_perches::is_perch_online(id);
    if (online ? !mode.shows_online() : !mode.shows_offline()) continue;
    if (here && !veskery_perches::perch_has_any_repo_history(id, names)) continue;
    // A Psyche reads online only when its own perch is online and a healthy wrapper pid exists for
    // the agent; either one alone reads offline.
    const bool psyche_online =
        veskery_perches::is_perch_online(live_ids::psyche_id(id)) && start::healthy_wrapper_pid(id).has_value();
    text += fmt::format("{}  {}  psyche {}  {}\n", id, online_word(online), online_word(psyche_online),
                        record.cwd.value_or("-"));
  }
  if (text.empty()) text = "No live agents.\n";
  return text;
}

Result<std::string> psyche_list_text() {
  const auto perches = veskery_perches::enumerate_perches();
  if (!perches) return perches.error();
  std::string text;
  for (const auto& [id, record] : *perches) {
    if (record.state != types::PerchState::Psyche || !id.ends_with("-psyche")) continue;
    // Example: perch "ana-psyche" gives self_id "ana"; a remainder that is no valid id is skipped.
    const std::string self_id = id.substr(0, id.size() - std::string_view("-psyche").size());
    if (live_ids::id_problem(self_id)) continue;
    std::string wrapper = "no wrapper";
    if (auto pid = start::read_wrapper_pid(self_id)) {
      // The pid comes from the pid file, and is_wrapper_process decides whether that pid is still
      // this agent's wrapper, so a stale pid file shows "dead".
      wrapper = fmt::format("wrapper pid {} ({})", *pid, start::is_wrapper_process(*pid, self_id) ? "alive" : "dead");
    }
    const auto status = context_history::read_psyche_status(self_id);
    // A status file that is missing or unreadable shows the generation as "-".
    text += fmt::format("{}  {}  gen {}\n", id, wrapper, status ? std::to_string(status->generation) : "-");
  }
  if (text.empty()) text = "No psyches.\n";
  return text;
}

int run_list(const ListArgs& args) { return print("LIVE-LIST", live_list_text(args.all, args.offline, args.here)); }
int run_list_psyches() { return print("LIST-PSYCHES", psyche_list_text()); }

}  // namespace vesk::live::list
