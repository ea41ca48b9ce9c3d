// Signoff: the orderly end of a live agent. The Psyche gets the init_signoff
// envelope (its last turn), Self's recorded listener is ended, and Self's
// perch is taken off the air.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The values of `live signoff ID [HAS_PSYCHE] [-m MESSAGE]`.
struct SignoffArgs {
  std::string id;
  std::optional<std::string> has_psyche;
  std::optional<std::string> message;
};

// The values of the deprecated top-level `signoff` and `stash`: ID [HAS_PSYCHE].
struct DeprecatedSignoffArgs {
  std::string id;
  std::optional<std::string> has_psyche;
};

// `live signoff`, and the deprecated top-level `signoff` and `stash`, whose
// word the notice of deprecation names.
int run(const SignoffArgs& args);
int run_deprecated(std::string_view word, const DeprecatedSignoffArgs& args);

}  // namespace vesk::live::signoff
