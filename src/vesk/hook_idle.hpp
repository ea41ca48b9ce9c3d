// The Notification idle_prompt hook handler.
#pragma once

namespace vesk::hook_idle {

int run();

}  // namespace vesk::hook_idle
