// The session-resume command.
#pragma once

namespace vesk::resume {

int run();

}  // namespace vesk::resume
