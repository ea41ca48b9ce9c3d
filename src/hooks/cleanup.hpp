// `cleanup-session`: when a Claude session ends, the perches it registered
// stop answering. A live agent's Psyche outlives its session and is left
// alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "road/soft_stop.hpp"

namespace vesk::cleanup {

// The values of `cleanup-session [SESSION_ID]`.
struct CleanupSessionArgs {
  std::optional<std::string> session_id;
};

// Always 0: nothing here may fail the caller.
int run(const CleanupSessionArgs& args);

// Ends, then removes or soft-stops, every perch whose record names the
// session, Psyche perches excepted. An empty id, or one holding '"' or '\',
// matches nothing. The session cache is cleared first in every case.
void clean_session(std::string_view session_id);

// ESC[36m, the label, a blank, the text, ESC[0m and a line feed on standard
// error.
void eprint_status_line(std::string_view label, std::string_view text);

}  // namespace vesk::cleanup
