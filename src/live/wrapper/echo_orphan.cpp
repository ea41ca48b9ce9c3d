// The wrapper's side of orphan detection and the echo-commune fires: each
// turn's checks reach their modules with the wrapper's ids, log and children.
#include <optional>

#include "live/signoff.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/mod.hpp"
#include "live/wrapper/orphan.hpp"

namespace vesk::wrapper {
namespace {

// The log lambda holds `state` by reference, so the context must not outlive the WrapperState it
// was built from; spawn comes from the wrapper's deps so tests can replace it.
echo_fire::FireContext fire_context(const WrapperState& state) {
  return echo_fire::FireContext{state.self_id, state.psyche_id, state.exe, state.period,
                                [&state](const std::string& m) { state.log(m); }, state.deps().spawn_detached};
}

}  // namespace

bool WrapperState::check_orphan() const {
  orphan::OrphanContext ctx;
  ctx.self_id = self_id;
  ctx.psyche_id = psyche_id;
  ctx.exe = exe;
  ctx.log = [this](const std::string& m) { log(m); };
  ctx.init_signoff_envelope = [](const std::string& timestamp) {
    return live::signoff::compose_init_signoff_payload(timestamp, std::nullopt);
  };
  // Deliveries go through the wrapper's deps with an empty second argument.
  ctx.deliver = [this](const std::string& target, const std::string& body) { deps_.deliver(target, "", body); };
  return orphan::check_orphan(ctx);
}

void WrapperState::fire_echo_commune_if_due() {
  // Only a returned pulse replaces next_pulse_override; none keeps whatever override was set
  // before.
  if (const auto pulse = echo_fire::fire_echo_commune_if_due(fire_context(*this))) next_pulse_override = *pulse;
}

void WrapperState::fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self,
                                           const std::string& source) const {
  echo_fire::fire_echo_commune_force(fire_context(*this), prior_uuid, forward_to_self, source);
}

}  // namespace vesk::wrapper
