// Delivery: the one road by which every part of the tool sends a message to a
// perch. Over loopback TCP to the perch's registered listener when it takes
// the frame, otherwise into the perch's spool.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk::deliver {

// The whole budget of one TCP attempt: connect, write, and the listener's close.
inline constexpr std::chrono::milliseconds TCP_BUDGET{2000};

struct DeliveryOutcome {
  enum class Route { Tcp, Spooled, Failed };
  Route route = Route::Failed;
  Error error;  // the spool's error when route is Failed

  bool delivered() const { return route != Route::Failed; }
};

// True when something accepts a connection at the registered loopback address
// within the budget. The probe is reset at once, so a listener drops it
// unread. Tells a live listener whose pid this process cannot see (another
// pid namespace) from a dead one.
bool listener_answers(std::string_view address_text,
                      std::chrono::milliseconds budget = std::chrono::milliseconds(500));

// True when a listener can read the frame for this sender and body: at most
// the largest frame length, and UTF-8 throughout. Other messages go to the spool.
bool frame_is_readable(std::string_view from, std::string_view body);

// Sends over TCP when the target's registered, loopback, live listener takes the
// frame (it closes the connection after reading it); otherwise spools it. A row
// whose process is dead is removed on the way.
DeliveryOutcome deliver_via_tcp_or_spool(std::string_view target, std::string_view from,
                                         std::string_view body);

// Delivery without an outcome, for callers that go on whatever happens.
void deliver_body(std::string_view target, std::string_view from, std::string_view body);
void deliver_body_anonymous(std::string_view target, std::string_view body);

}  // namespace vesk::deliver
