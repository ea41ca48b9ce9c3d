// Mirroring the executable's paths into the user's agent CLI settings.
#pragma once

namespace vesk::plugin_session_start {

// Sets the `env` members VESK and LIVE of the settings file to this session's
// export lines.
void sync_settings_json();

}  // namespace vesk::plugin_session_start
