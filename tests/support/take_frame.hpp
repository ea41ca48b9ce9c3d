// Receiving as a poll does: the next frame's message, acknowledged to its
// sender at once (a poll acknowledges once its line is out).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "road/listener.hpp"

namespace vesk::test {

inline std::optional<protocol::Message> take_acked(listener::PerchListener& l,
                                             std::chrono::steady_clock::time_point deadline) {
  auto received = l.recv_blocking_until(deadline);
  if (!received) return std::nullopt;
  received->ack();
  return std::move(received->message);
}

}  // namespace vesk::test
