#include "vesk/settings_sync.hpp"

namespace vesk::plugin_session_start {

// Not built yet: the settings file is left as the user keeps it.
void sync_settings_json() {}

}  // namespace vesk::plugin_session_start
