// The switch for optional diagnostic output: ZNA_TRACE, read afresh each call.
#pragma once

namespace vesk::trace {

// True when ZNA_TRACE is set to valid UTF-8 other than "" and "0" (compared
// exactly: "00", " 0", "no" and "off" all switch tracing on).
bool enabled();

}  // namespace vesk::trace
