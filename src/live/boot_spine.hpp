// The Spine supervisor: `live boot-spine ID` starts it detached as
// `_spine-wrapper <ID>-spine <ID>-touch`; the Spine starts (and restarts) the
// Touch health loop and listens on its perch for Touch's reports. On
// "PSYCHE_DEAD: <psyche id>" from its own Touch it checks the wrapper again
// and, when it is still not running, tells that Psyche's Self. Both end when
// their `ready` is gone; one Spine and one Touch run per agent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol.hpp"

namespace vesk::boot_spine {

inline constexpr std::string_view SPINE_COMMAND = "_spine-wrapper";
inline constexpr std::string_view PSYCHE_DEAD_MARKER = "PSYCHE_DEAD: ";

// The Psyche id of a PSYCHE_DEAD report, bare or inside a msg envelope:
// the text after the first marker up to "<" or a line end, trimmed, when it
// is not empty and only [A-Za-z0-9_-].
std::optional<std::string> extract_psyche_dead_id(std::string_view text);

// Acts on one message of the Spine's input: for a PSYCHE_DEAD report from the
// Spine's own Touch (the message's sender) whose wrapper is still not
// healthy, notifies Self. True when Self was told.
bool handle_report(std::string_view spine_id, std::string_view touch_id, const protocol::Message& message);

// The values of `live boot-spine ID`.
struct BootSpineArgs {
  std::string id;
};

// The values of `_spine-wrapper SPINE_ID TOUCH_ID`.
struct SpineWrapperArgs {
  std::string spine_id;
  std::string touch_id;
};

// `live boot-spine ID`.
int run_boot(const BootSpineArgs& args);
// The hidden `_spine-wrapper SPINE_ID TOUCH_ID`.
int run_spine_wrapper(const SpineWrapperArgs& args);

}  // namespace vesk::boot_spine
