/*
 * Sends a Self's progress note to its Psyche, trying three things in order. If the Psyche's ready
 * file exists and its process or owner is alive, the note is delivered live. Otherwise, if the
 * perch's info file exists, the note is spooled. Otherwise the call fails with NO_PERCH. Both
 * successful paths record the commune, and run prints which path was taken.
 */
#include "live/commune.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "common/veskery.hpp"
#include "live/live_ids.hpp"
#include "road/agent_ids.hpp"
#include "road/deliver.hpp"
#include "road/spool.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::live::commune {
namespace {

namespace fs = std::filesystem;

// Runs only after a live send or a spool write, so a NO_PERCH failure leaves both the cursor and
// the agent-id entry as they were.
void record_commune(std::string_view self_id) {
  veskery_perches::bump_last_commune_epoch(self_id);
  agent_ids::bump(self_id, agent_ids::BumpKind::Commune);
}

}  // namespace

bool perch_exists(std::string_view perch_id) {
  std::error_code ec;
  return fs::exists(veskery::info_file(perch_id), ec);
}

bool is_psyche_reachable(std::string_view perch_id) {
  std::error_code ec;
  if (!fs::exists(veskery::ready_file(perch_id), ec)) return false;
  const fs::path dir = veskery::perch_dir(perch_id);
  const auto pid = process::get_pid_from_info(dir);
  // When no pid can be read from info, the ready file alone decides.
  if (!pid) return true;
  if (process::is_process_alive(*pid)) return true;
  // A dead listener still counts as reachable while its recorded owner lives.
  const auto owner = process::get_owner_from_info(dir);
  return owner && process::is_alive(*owner);
}

Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body) {
  const std::string_view note = strings::trim(body);
  if (note.empty()) return Error("empty commune body");
  const std::string psyche = live_ids::psyche_id(self_id);
  const std::string payload = fmt::format("COMMUNE ({}): {}", time::format_timestamp(), note);
  std::error_code ec;
  if (fs::exists(veskery::ready_file(psyche), ec) && is_psyche_reachable(psyche)) {
    try {
      deliver::deliver_body_anonymous(psyche, payload);
    } catch (const std::exception&) {
      // The commune still counts as sent: delivery has its own spool fallback.
    }
    record_commune(self_id);
    return CommuneOutcome{psyche, true};
  }
  // For example, a Psyche whose ready file is gone but whose info.json remains gets the note
  // spooled; the spool call's result is ignored, so it is still reported as spooled.
  if (perch_exists(psyche)) {
    (void)spool::spool_message(psyche, "", payload, veskery::veskery_dir());
    record_commune(self_id);
    return CommuneOutcome{psyche, false};
  }
  return Error(fmt::format("NO_PERCH:{} has no perch (start a live session first)", psyche));
}

int run(const CommuneArgs& args) {
  const auto self_id = live_ids::resolve_self_id("COMMUNE", args.self_id);
  if (!self_id) return 1;
  const auto body = live_ids::read_text("COMMUNE", "body");
  if (!body) return 1;
  auto outcome = commune_result(*self_id, *body);
  if (!outcome) {
    const std::string& message = outcome.error().message;
    // The NO_PERCH text is printed as it stands, without the COMMUNE error wrapper.
    if (message.starts_with("NO_PERCH:")) {
      std::fprintf(stderr, "%s\n", message.c_str());
    } else {
      live_ids::print_error("COMMUNE", message);
    }
    return 1;
  }
  std::printf("COMMUNE_OK:%s (%s)\n", outcome->psyche_id.c_str(), outcome->live ? "live" : "spooled");
  // If flushing stdout fails, an otherwise successful commune exits 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace vesk::live::commune
