#include "hooks/reorientation.hpp"

// The reorientation of a cleared or compacted session, and the request to a
// live agent's Psyche to look back at the session that has just ended.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/guard.hpp"
#include "common/id_validate.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "hooks/claude_host.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/resume.hpp"
#include "live/wrapper/control.hpp"
#include "road/deliver.hpp"
#include "road/hook_output.hpp"

namespace vesk::reorientation {
namespace {

bool is_live_perch(std::string_view id) {
  const auto record = types::read_info(veskery::info_file(id));
  return record && record->state == types::PerchState::Live;
}

// A request to a Psyche perch that is not there would only leave a spool
// behind, and one that is down would act on a stale request when it comes back.
bool psyche_is_up(std::string_view psyche_id) {
  if (!veskery::is_perch_id(psyche_id)) return false;
  std::error_code ec;
  if (!std::filesystem::exists(veskery::ready_file(psyche_id), ec)) return false;
  const auto record = types::read_info(veskery::info_file(psyche_id));
  return record && record->vesk_id == psyche_id && record->state == types::PerchState::Psyche;
}

}  // namespace

bool inject_reorientation_if_needed(const hook_input::Parsed& input, const std::vector<SessionPerch>& perches,
                                    hook_output::PerchLookup& lookup) {
  const auto fields = input.fields({"source", "agent_type"});
  if (!fields || fields->has("agent_type") || claude_host::is_team_member()) return false;
  const auto source = fields->text("source");
  if (source != "clear" && source != "compact") return false;
  std::vector<SessionPerch> targets;
  for (const auto& perch : perches) {
    if (resume::is_printable_perch_name(perch.id)) targets.push_back(perch);
  }
  if (perches.empty()) {
    if (auto id = resolve_agent_id_for_reorientation(lookup); id && resume::is_printable_perch_name(*id)) {
      targets.push_back(SessionPerch{*id, {}, is_live_perch(*id)});
    }
  }
  if (targets.empty()) return false;
  std::vector<resume::Reoriented> shown;
  for (const auto& t : targets) shown.push_back(resume::Reoriented{t.id, t.live});
  resume::inject_reorientation(shown);
  for (const auto& t : targets) {
    if (t.live && !t.prior_session.empty()) dispatch_fire_echo_commune(t.id, t.prior_session, *source);
  }
  return true;
}

std::optional<std::string> resolve_agent_id_for_reorientation(hook_output::PerchLookup& lookup) {
  // The variable may be inherited from an older session: its lookup never
  // takes the parent-process match and never rewrites a record.
  const char* session = std::getenv("VESK_SESSION_ID");
  if (session != nullptr && *session != '\0') {
    if (auto found = hook_output::lookup_perch_by_session(session, lookup)) return found;
  }
  return hook_output::find_perch_by_parent_pid(lookup);
}

void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session, std::string_view source) {
  const auto body = build_fire_echo_commune_body(prior_session, source);
  if (!body) {
    std::fputs("[FIRE-EC] malformed prior_session, skipping\n", stderr);
    return;
  }
  const std::string target = fmt::format("{}-psyche", self_id);
  if (!psyche_is_up(target)) return;
  guard::swallow([&] { deliver::deliver_body(target, self_id, *body); });
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session, std::string_view source) {
  if (!is_claude_uuid_shape(prior_session)) return std::nullopt;
  return fmt::format("{}{} forward_to_self=true source={}", wrapper::control::FIRE_ECHO_COMMUNE_NOW_PREFIX, prior_session, source);
}

// The wrapper checks the id by the same rule before it names a transcript.
bool is_claude_uuid_shape(std::string_view text) { return id_validate::is_uuid_shape(text); }

}  // namespace vesk::reorientation
