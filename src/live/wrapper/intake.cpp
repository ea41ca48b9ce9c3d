#include "live/wrapper/intake.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/strings.hpp"
#include "common/veskery.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/turn.hpp"
#include "road/spool.hpp"

namespace vesk::wrapper::intake {

bool Intake::is_message(const std::string& text) const {
  return !strings::is_blank(text) && !control::is_pulse_trigger_line(text) &&
         !control::is_control_line(text, psyche_.self_id);
}

// What an earlier poll took and no wrapper recorded (it was frozen, killed
// or stopped meanwhile, or the record waited for room): a message joins the
// queue; a pulse or a control line is not kept (a signoff from before this
// start is stale, a drop is announced again). One recorded already (an end
// between the record and the file's removal) is not taken again.
void Intake::take_up() {
  for (const auto& line : handover::waiting(psyche_.perch())) {
    if (unreadable_.count(line.name) != 0) continue;
    if (taken_.count(line.name) != 0 || queue_.holds(line.name)) {
      taken_.insert(line.name);
      follow(line);
      continue;
    }
    const auto text = read(line);
    if (!text) continue;
    if (!is_message(*text)) {
      psyche_.log("a pulse or a control line an earlier poll took is not kept");
      settle(line);
      continue;
    }
    psyche_.log(fmt::format("a message an earlier poll took is taken into the queue (body_len={})", text->size()));
    (void)keep(*text, line);
  }
}

void Intake::follow_taken() {
  for (const auto& line : handover::waiting(psyche_.perch())) {
    if (taken_.count(line.name) != 0) follow(line);
  }
}

std::optional<Handed> Intake::handed() {
  for (const auto& line : handover::waiting(psyche_.perch())) {
    if (taken_.count(line.name) != 0 || unreadable_.count(line.name) != 0 || queue_.holds(line.name)) continue;
    if (auto text = read(line)) return Handed{line, std::move(*text)};
  }
  return std::nullopt;
}

bool Intake::take(const std::string& message, const std::optional<handover::Line>& origin) {
  if (!keep(message, origin)) return false;
  told_queue_full_ = false;
  return true;
}

// Records the message in the queue (or, when the queue is full, as a dead
// letter). Its line is taken once in this run, whatever became of the
// record: a message answered from memory is never taken up again from its
// file. False when it was not queued.
bool Intake::keep(const std::string& message, const std::optional<handover::Line>& origin) {
  if (origin) taken_.insert(origin->name);
  const bool queued = queue_.push(message, origin ? origin->name : std::string());
  if (!queued && !refuse_over_cap(message) && origin) kept_back_.insert(origin->name);
  if (origin) follow(*origin);
  return queued;
}

// The file is the message's one copy on disk until its record is there: it
// goes once the queue's record of it is on disk (the record names it), or
// once the queue holds it no more (answered, or set aside); never while the
// message lives in memory only, nor when it could not be set aside.
void Intake::follow(const handover::Line& line) {
  const auto held = queue_.holds(line.name);
  if (held ? !*held : kept_back_.count(line.name) != 0) return;
  settle(line);
}

// The poll handed its line over before it acknowledged it: it is the
// wrapper's from then on. A message is recorded before the stop is obeyed,
// for the next start to answer. A control line is not kept (a signoff from
// before a start is stale, a drop is announced again), nor a pulse.
void Intake::keep_before_stop(const std::string& output, const std::optional<handover::Line>& origin) {
  if (strings::is_blank(output)) return;
  if (!is_message(output)) {
    psyche_.log("stop signal received after the poll printed a pulse or a control line; not kept");
    if (origin) settle(*origin);
    return;
  }
  if (!keep(output, origin)) return;
  psyche_.log(fmt::format("stop signal received after the poll printed a message; it is kept for the next start "
                          "(body_len={})",
                          output.size()));
}

// A hand-over file that cannot be read: a damaged or planted one is set
// aside, unread (or, when even that fails, left alone for good); one whose
// read failed for a passing cause (no descriptor or memory to spare, an I/O
// error) holds a message still, and is tried again at the next turn.
std::optional<std::string> Intake::read(const handover::Line& line) {
  auto text = handover::read(line);
  if (text) return std::move(*text);
  const ErrorKind kind = text.error().kind;
  if (kind == ErrorKind::NotFound) return std::nullopt;
  if (kind != ErrorKind::InvalidData) {
    psyche_.log(
        fmt::format("a line the poll handed over cannot be read now ({}); it is tried again", text.error().message));
    return std::nullopt;
  }
  const bool aside = handover::set_aside(line);
  psyche_.log(fmt::format("a line the poll handed over cannot be read ({}); {}", text.error().message,
                          aside ? "set aside" : "left where it is"));
  if (!aside) unreadable_.insert(line.name);
  return std::nullopt;
}

// A line from the perch's spool: its row is marked delivered before its file
// goes, so that no later poll hands it over again; while the mark fails, the
// file stays (the poll passes over a row whose line waits).
void Intake::settle(const handover::Line& line) {
  taken_.insert(line.name);
  if (const auto row = handover::row_of(line)) {
    if (auto marked = spool::mark_delivered(psyche_.psyche_id, {*row}, veskery::veskery_dir()); !marked) {
      psyche_.log(fmt::format("a hand-over file stays until its spool row can be marked: {}", marked.error().message));
      return;
    }
  }
  if (auto gone = handover::remove(line); !gone) {
    psyche_.log(fmt::format("a hand-over file stays: {}", gone.error().message));
  }
}

void Intake::forget() {
  taken_.clear();
  kept_back_.clear();
}

// The queue holds its caps: the message is kept as a dead letter and its
// sender told, unless it is itself such a notice; Self hears once while the
// queue stays full. False when the dead letter could not be written.
bool Intake::refuse_over_cap(const std::string& message) {
  const bool automatic = turn::is_automatic_notice(message);
  psyche_.log(fmt::format(
      "pending: the queue is full ({} waiting); a message (body_len={}) is set aside unanswered{}", queue_.waiting(),
      message.size(), automatic ? "; it is an automatic notice: no reply" : ""));
  const bool kept = queue_.dead_letter(message, "the queue was full");
  constexpr uint64_t MIB = 1024 * 1024;
  std::vector<pending::Delivery> notices;
  if (auto to = turn::reply_target(message, psyche_.self_id, psyche_.psyche_id);
      !automatic && to && *to != psyche_.self_id) {
    notices.push_back({*to, psyche_.psyche_id,
                       turn::queue_full_reply(psyche_.psyche_id, pending::MAX_MESSAGES, pending::MAX_BYTES / MIB)});
  }
  if (!told_queue_full_) {
    told_queue_full_ = true;
    notices.push_back({psyche_.self_id, psyche_.psyche_id,
                       turn::queue_full_notice(pending::MAX_MESSAGES, pending::MAX_BYTES / MIB,
                                               veskery::dead_letter_dir(psyche_.psyche_id).native())});
  }
  queue_.send_later(std::move(notices));
  outbox_.flush();
  return kept;
}

}  // namespace vesk::wrapper::intake
