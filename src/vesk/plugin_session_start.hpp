// The plugin SessionStart hook handler.
#pragma once

namespace vesk::plugin_session_start {

int run();

}  // namespace vesk::plugin_session_start
