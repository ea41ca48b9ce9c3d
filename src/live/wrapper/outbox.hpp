// What the Psyche's answers become: the REPLY and NOTIFY markers of a
// response turned into deliveries, recorded in the queue's outbox before they
// are sent, and sent in order per target.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "live/wrapper/deps.hpp"
#include "live/wrapper/pending.hpp"

namespace vesk::wrapper::outbox {

// The most REPLY and NOTIFY markers of one answer that are delivered.
inline constexpr size_t MAX_MARKERS = 100;

class Outbox {
 public:
  Outbox(const deps::Psyche& psyche, const deps::WrapperDeps& deps, pending::Queue& queue)
      : psyche_(psyche), deps_(deps), queue_(queue) {}

  // The deliveries the markers of `response` to `message` ask for: a REPLY
  // to the message's sender, a NOTIFY to Self; at most MAX_MARKERS.
  std::vector<pending::Delivery> marker_deliveries(const std::string& message, const std::string& response) const;
  // Records the deliveries of a response that answers no queued message.
  void keep_markers(const std::string& message, const std::string& response);
  // Delivers the markers at once, for a turn with no next turn to try again
  // in (a failed delivery is logged only).
  void deliver_markers(const std::string& message, const std::string& response) const;
  // Delivers one; false (logged) when it was neither sent nor spooled.
  bool deliver_one(const pending::Delivery& delivery) const;
  // Sends what the outbox holds; one not sent waits for the next turn.
  void flush();

 private:
  const deps::Psyche& psyche_;
  const deps::WrapperDeps& deps_;
  pending::Queue& queue_;
};

}  // namespace vesk::wrapper::outbox
