#include "vesk/version_trampoline.hpp"

namespace vesk::plugin_session_start {

// Not built yet: every session stays on the version that started it.
void version_trampoline() {}

}  // namespace vesk::plugin_session_start
