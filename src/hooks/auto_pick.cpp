#include "hooks/auto_pick.hpp"

#include <cstdlib>

#include "common/strings.hpp"
#include "hooks/hook_input.hpp"
#include "live/pick_spec.hpp"
#include "road/agent_ids.hpp"
#include "road/hook_output.hpp"

namespace vesk::auto_pick {
namespace {

bool present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> value(const hook_input::Fields& f, std::string_view key) {
  const auto it = f.values.find(key);
  if (it == f.values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
  return {present("VESK_HANDOFF_CHILD"), present("ZNA_TRAMPOLINE_GUARD"), present("VESK_ECHO_COMMUNE"),
          present("VESK_SKIP_RESUME"), present("CLAUDE_CODE_TEAM_NAME")};
}

AutoPickSourceInput parse_auto_pick_source_input(const hook_input::Parsed& input) {
  const auto fields = input.fields({"source", "agent_type"});
  if (!fields) return {};
  return {value(*fields, "source"), value(*fields, "agent_type")};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input, bool active_perch) {
  if (input.source != "startup") return false;
  if (input.agent_type) return false;
  if (env.handoff_child || env.trampoline_guard) return false;
  if (env.echo_commune) return false;
  if (env.skip_resume || env.team_name) return false;
  // The session already runs a perch, whose block resume prints.
  return !active_perch;
}

std::string auto_pick_block(std::string_view question) {
  // Within JSON text '<' stands only inside strings, where \u003c reads the
  // same: nothing in the picker's question can close the block early.
  std::string out = "<zna-live-auto-pick>\n";
  out += strings::replace_all(question, "<", "\\u003c");
  out += "\n</zna-live-auto-pick>";
  return out;
}

std::optional<std::string> auto_pick_context(const hook_input::Parsed& input, hook_output::PerchLookup& lookup,
                                             std::size_t max_bytes) {
  const auto env = AutoPickEnvSnapshot::capture();
  const auto source = parse_auto_pick_source_input(input);
  // Looked up every time, before the decision, whatever the other inputs say.
  const bool active_perch = hook_output::find_perch_by_parent_pid(lookup).has_value();
  if (!should_emit_auto_pick(env, source, active_perch)) return std::nullopt;
  // Quiet: whatever a hook writes reaches the host session.
  const auto spec = live::pick_spec::build_spec(std::nullopt, agent_ids::Malformed::Quiet);
  const std::size_t frame = auto_pick_block("").size();
  return auto_pick_block(live::pick_spec::to_text(live::pick_spec::fit(spec, max_bytes > frame ? max_bytes - frame : 0)));
}

}  // namespace vesk::auto_pick
