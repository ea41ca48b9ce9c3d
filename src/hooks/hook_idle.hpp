// The Notification idle_prompt hook: when the idle session is a live agent's
// Self whose Psyche is up, it leaves the empty `.more-done` sentinel in the
// Psyche's perch, telling the wrapper that Self finished a stretch of work.
#pragma once

#include <string_view>

namespace vesk::hook_idle {

// `vesk hook-idle`; always 0, prints nothing.
int run();

// Writes the sentinel for the Self perch `id` when the perch is live, has a
// session, its Psyche's `ready` marker exists and VESK_ECHO_COMMUNE is unset
// or empty. A sentinel already there keeps its times (its age counts from its
// creation) and is only emptied. Never fails, never prints.
void write_more_done_sentinel(std::string_view id);

}  // namespace vesk::hook_idle
