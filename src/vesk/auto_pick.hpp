// Offering the live-agent picker to a freshly started session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::plugin_session_start {

// The auto-pick gate on the SessionStart input: the additionalContext text
// (the <zna-live-auto-pick> block) when the picker is to be offered, else
// none. It prints nothing itself: the handler puts the block and the resume
// text into one document.
std::optional<std::string> auto_pick_context(std::string_view input);

}  // namespace vesk::plugin_session_start
