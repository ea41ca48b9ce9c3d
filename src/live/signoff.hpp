// Signoff: the orderly end of a live agent. The Psyche gets the init_signoff
// envelope (its last turn), Self's recorded listener is ended, and Self's
// perch is taken off the air.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.hpp"
#include "common/result.hpp"

namespace vesk::live::signoff {

struct SignoffOutcome {
  bool stopped = true;
  bool has_psyche = false;
};

// Sends the envelope when `has_psyche` and the Psyche's `ready` exists (and
// then moves Self's commune cursor), ends Self's recorded process when it is
// one of this tool's and not this one, and soft-stops Self's perch. The id
// must already be checked.
Result<SignoffOutcome> signoff_result(std::string_view self_id, bool has_psyche,
                                      const std::optional<std::string>& message);

// HAS_PSYCHE as text: absent is true; "false", "0" and "no" in any case are
// false; anything else is true.
bool parse_has_psyche(const std::optional<std::string>& text);

// `live signoff`, and the deprecated top-level `signoff` and `stash`.
int run(const cli::Live::Signoff& args);
int run_deprecated(std::string_view word, std::string_view id, const std::optional<std::string>& has_psyche);

}  // namespace vesk::live::signoff
