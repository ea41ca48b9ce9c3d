// How a line the inner poll took becomes a queued message. The poll stores
// each line in the perch's `handover/` before it acknowledges it (see
// road/handover.hpp); the wrapper takes the turn's line from there, and at
// the top of each turn the lines an ended wrapper left. A message is recorded
// in the queue (or, when the queue is full, set aside with a notice) before
// anything else is done with it; a pulse or a control line is acted on and
// never kept. This room alone decides when a hand-over file goes: a line is
// taken once in a run, and its file stays for as long as it is the message's
// one copy on disk.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "live/wrapper/deps.hpp"
#include "live/wrapper/outbox.hpp"
#include "live/wrapper/pending.hpp"
#include "road/handover.hpp"

namespace vesk::wrapper::intake {

// A line the poll handed over, and its text.
struct Handed {
  handover::Line line;
  std::string text;
};

class Intake {
 public:
  Intake(const deps::Psyche& psyche, pending::Queue& queue, outbox::Outbox& outbox)
      : psyche_(psyche), queue_(queue), outbox_(outbox) {}

  // What an earlier poll took and no wrapper recorded joins the queue; the
  // files of lines taken before go once their messages no longer need them.
  void take_up();
  // The files of lines taken in this run go once their messages no longer
  // need them (a turn answered or set one aside).
  void follow_taken();
  // The poll's line of this turn: the oldest hand-over line not yet taken.
  std::optional<Handed> handed();
  // Takes a message the poll printed this turn into the queue; false when it
  // was not queued (the queue was full: it is set aside).
  bool take(const std::string& message, const std::optional<handover::Line>& origin);
  // A line the poll took as a stop came: a message is recorded for the next
  // start, a pulse or a control line is not kept.
  void keep_before_stop(const std::string& output, const std::optional<handover::Line>& origin);
  // A pulse or a control line was acted on: its hand-over file goes.
  void settle(const handover::Line& line);
  // The queue was read again from disk (a handoff came back): what this run
  // took is looked up there again.
  void forget();

 private:
  bool keep(const std::string& message, const std::optional<handover::Line>& origin);
  void follow(const handover::Line& line);
  bool is_message(const std::string& text) const;
  std::optional<std::string> read(const handover::Line& line);
  bool refuse_over_cap(const std::string& message);

  const deps::Psyche& psyche_;
  pending::Queue& queue_;
  outbox::Outbox& outbox_;
  std::set<std::string> taken_;  // hand-over lines taken in this run
  // Taken lines whose message the queue could neither take nor set aside:
  // their files stay for the next start.
  std::set<std::string> kept_back_;
  // Hand-over lines that can be neither read nor set aside: never removed.
  std::set<std::string> unreadable_;
  bool told_queue_full_ = false;
};

}  // namespace vesk::wrapper::intake
