// Commune: a progress note from Self to its own Psyche, so that the Psyche's
// picture of Self's work stays current. It travels as an ordinary message
// without a sender: live when the Psyche listens, else into its spool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk::live::commune {

struct CommuneOutcome {
  std::string psyche_id;
  bool live = false;  // false: written to the Psyche's spool for later
};

// "COMMUNE ({timestamp}): {trimmed body}" to "<self id>-psyche"; moves Self's
// commune cursor and bumps Self in the project's agent-id file. Errors:
// "empty commune body", "NO_PERCH:{psyche id} has no perch (start a live
// session first)".
Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body);

// `ready` exists and the recorded listener (or, when that is dead, the
// recorded parent) is alive; a text pid counts as reachable.
bool is_psyche_reachable(std::string_view perch_id);
// The perch's info.json exists (it is not read).
bool perch_exists(std::string_view perch_id);

// The values of `live commune [SELF_ID]`.
struct CommuneArgs {
  std::optional<std::string> self_id;
};

// `live commune [SELF_ID]`, the body on standard input.
int run(const CommuneArgs& args);

}  // namespace vesk::live::commune
