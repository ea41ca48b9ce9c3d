// Stand-ins for orphan detection and the echo-commune fires, which live in
// their own modules (orphan, echo_fire). Until those land, Self always counts
// as present and no echo commune is started.
#include "live/wrapper/mod.hpp"

namespace vesk::wrapper {

bool WrapperState::check_orphan() const { return false; }
void WrapperState::fire_echo_commune_if_due() {}
void WrapperState::fire_echo_commune_force(const std::string&, bool, const std::string&) const {}

}  // namespace vesk::wrapper
