#include "vesk/auto_pick.hpp"

namespace vesk::plugin_session_start {

// Not built yet: the picker is never offered.
std::optional<std::string> auto_pick_context(std::string_view /*input*/) { return std::nullopt; }

}  // namespace vesk::plugin_session_start
