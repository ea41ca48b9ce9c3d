/*
 * Turns the REPLY and NOTIFY markers of a Claude answer into deliveries from the Psyche. A REPLY
 * goes to the target derived from the incoming message and a NOTIFY to Self; unknown, empty or
 * unroutable markers are logged and skipped, and deliveries past MAX_MARKERS are dropped. They are
 * either sent at once, with failures only logged, or handed to the pending queue, which flush
 * sends in order per target and keeps failures for the next turn.
 */
#include "live/wrapper/outbox.hpp"

#include <exception>

#include <fmt/format.h>

#include "common/quote_literal.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/turn.hpp"
#include "road/envelope.hpp"

namespace vesk::wrapper::outbox {

std::vector<pending::Delivery> Outbox::marker_deliveries(const std::string& message,
                                                         const std::string& response) const {
  std::vector<pending::Delivery> out;
  size_t dropped = 0;
  for (const auto& marker : claude::parse_markers(response)) {
    // The cap counts only accepted deliveries: refused or empty markers earlier in the answer do
    // not use up a slot, and unknown types never count as dropped.
    if ((marker.type == "REPLY" || marker.type == "NOTIFY") && out.size() >= MAX_MARKERS) {
      ++dropped;
      continue;
    }
    std::string target;
    if (marker.type == "REPLY") {
      // A REPLY with no valid target is logged with the message's quoted from attribute and not
      // delivered.
      auto to = turn::reply_target(message, psyche_.self_id, psyche_.psyche_id);
      if (!to) {
        const auto from = envelope::parse_event_from_attr(message).value_or("");
        psyche_.log(fmt::format("[MARKER] REPLY refused: {} ({}); not delivered", to.error().message,
                                quote_literal::quote(from)));
        continue;
      }
      target = *to;
      psyche_.log(fmt::format("[MARKER] REPLY to {}: {} chars", target, marker.content.size()));
    } else if (marker.type == "NOTIFY") {
      target = psyche_.self_id;
      psyche_.log(fmt::format("[MARKER] NOTIFY to {}: {} chars", target, marker.content.size()));
    } else {
      psyche_.log(fmt::format("[MARKER] unknown marker type: {}", marker.type));
      continue;
    }
    // Emptiness is checked after the target is resolved, so an empty REPLY with a bad target logs
    // the refusal instead.
    if (marker.content.empty()) {
      psyche_.log(fmt::format("[MARKER] {} is empty; nothing to deliver", marker.type));
      continue;
    }
    out.push_back({target, psyche_.psyche_id, claude::marker_body(marker.content)});
  }
  if (dropped > 0) {
    psyche_.log(fmt::format("[MARKER] {} more REPLY/NOTIFY marker(s) dropped: at most {} of one answer are delivered",
                            dropped, MAX_MARKERS));
  }
  return out;
}

void Outbox::keep_markers(const std::string& message, const std::string& response) {
  // Queued rather than sent, so flush applies its per-target order and retries.
  queue_.send_later(marker_deliveries(message, response));
}

// Both an error result and an exception count as a failure, so flush keeps that delivery.
bool Outbox::deliver_one(const pending::Delivery& d) const {
  try {
    if (auto sent = deps_.deliver(d.target, d.from, d.body); !sent) {
      psyche_.log(fmt::format("[MARKER] delivery to {} failed: {}", d.target, sent.error().message));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    psyche_.log(fmt::format("[MARKER] delivery to {} failed: {}", d.target, e.what()));
    return false;
  }
}

void Outbox::deliver_markers(const std::string& message, const std::string& response) const {
  // Sent at once; a failed delivery is logged and lost, unlike the queued path.
  for (const auto& d : marker_deliveries(message, response)) (void)deliver_one(d);
}

// Answers are recorded before they are sent, so an end of the wrapper between
// the two repeats a delivery at worst and never loses one.
// In order per target: after a failed delivery, later answers to the same
// target wait behind it.
void Outbox::flush() {
  // The number returned is the deliveries still kept after this flush.
  const size_t left = queue_.flush([this](const pending::Delivery& d) { return deliver_one(d); }, deps_.receipts);
  if (left > 0) psyche_.log(fmt::format("[MARKER] {} delivery(ies) kept for the next turn", left));
}

}  // namespace vesk::wrapper::outbox
