#include "hooks/reorientation.hpp"

// The reorientation of a cleared or compacted session, and the request to a
// live agent's Psyche to look back at the session that has just ended.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/guard.hpp"
#include "common/id_validate.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "hooks/claude_host.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/plugin_session_start.hpp"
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

}  // namespace

bool inject_reorientation_if_needed(const hook_input::Parsed& input, const std::optional<std::string>& prior_session,
                                    hook_output::PerchLookup& lookup) {
  const auto fields = input.fields({"source", "agent_type"});
  if (!fields || fields->has("agent_type") || claude_host::is_team_member()) return false;
  const auto source = fields->text("source");
  if (source != "clear" && source != "compact") return false;
  // The input names the session; the refresh has already put its id on the
  // session's perch.
  std::optional<std::string> id;
  if (const auto session = input.session_id()) id = hook_output::lookup_perch_by_session(*session, lookup);
  if (!id) id = resolve_agent_id_for_reorientation(lookup);
  if (!id || !resume::is_printable_perch_name(*id)) return false;
  const bool live = is_live_perch(*id);
  resume::inject_reorientation(*id, live);
  if (live && prior_session) dispatch_fire_echo_commune(*id, *prior_session, *source);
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
  guard::swallow([&] { deliver::deliver_body(target, self_id, *body); });
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session, std::string_view source) {
  if (!is_claude_uuid_shape(prior_session)) return std::nullopt;
  return fmt::format("{}{} forward_to_self=true source={}", wrapper::control::FIRE_ECHO_COMMUNE_NOW_PREFIX, prior_session, source);
}

// The wrapper checks the id by the same rule before it names a transcript.
bool is_claude_uuid_shape(std::string_view text) { return id_validate::is_uuid_shape(text); }

}  // namespace vesk::reorientation
