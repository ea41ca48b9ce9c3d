// Moving a starting session onto the newest installed plugin version.
#pragma once

namespace vesk::plugin_session_start {

// Rewrites the session's export lines to the newest installed version when a
// newer one than this executable exists.
void version_trampoline();

}  // namespace vesk::plugin_session_start
