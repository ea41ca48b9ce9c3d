// Receiving as a poll does: the next frame's payload, acknowledged to its
// sender at once (a poll acknowledges once its line is out).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/listener.hpp"

namespace vesk::test {

inline std::optional<std::string> take_acked(listener::PerchListener& l,
                                             std::chrono::steady_clock::time_point deadline) {
  auto received = l.recv_blocking_until(deadline);
  if (!received) return std::nullopt;
  received->ack();
  return std::move(received->payload);
}

}  // namespace vesk::test
