// What the Psyche owes and must not lose: the messages waiting for a turn that
// succeeds, and the answers waiting to be delivered. Both live in one small
// file in the Psyche's perch directory, written before the step they guard,
// so that a failing agent CLI, a wrapper ended at any moment (SIGKILL too), a
// revive or a handoff successor finds them and goes on where this one stopped.
//
// The file (`pending.json`) is one JSON object:
//   {"messages": [text, ...],          oldest first, each as the poll printed it
//    "outbox": [{"target": id, "from": id, "body": text}, ...],
//    "told_self": bool}                Self knows that its Psyche cannot answer
// It is replaced whole through a temporary file and a rename, never synced: it
// guards against the end of a process, as the spool does against a sender's.
// An empty record is no file at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vesk::wrapper::pending {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// One message to hand to the message road.
struct Delivery {
  std::string target;
  std::string from;
  std::string body;
  bool operator==(const Delivery&) const = default;
};

struct Record {
  std::deque<std::string> messages;
  std::vector<Delivery> outbox;
  bool told_self = false;

  bool empty() const { return messages.empty() && outbox.empty() && !told_self; }
};

// The record in text form, and back. Reading fails on anything that is not
// such an object (a wrong type, a missing part, broken JSON).
std::string render(const Record& record);
Result<Record> parse(std::string_view text);

// The first pause after a failed try, from VESK_PSYCHE_RETRY_SECS (whole
// seconds, at least 1) or 30 s; each failure in a row doubles it, up to 20
// times the first (10 minutes by default).
std::chrono::seconds retry_base();
std::chrono::seconds retry_pause(uint32_t failures, std::chrono::seconds base);

// The record on disk and the pace of the tries of its first message. Every
// change is written at once; a write that fails leaves the change in memory
// (the caller logs it) and the next change writes both.
class Queue {
 public:
  Queue() = default;
  explicit Queue(fs::path file) : file_(std::move(file)) {}

  // Takes up the file an earlier wrapper left. Lines to log: what was found,
  // or why the file was set aside unread (it is renamed, never deleted).
  std::vector<std::string> take_up();

  const Record& record() const { return record_; }
  bool has_messages() const { return !record_.messages.empty(); }
  const std::string& head() const { return record_.messages.front(); }

  Status push(std::string message);
  // Removes the first message and queues the answers its turn gave, in one write.
  Status pop(std::vector<Delivery> answers);
  Status send_later(std::vector<Delivery> deliveries);
  Status set_outbox(std::vector<Delivery> outbox);
  Status set_told_self(bool told);

  // The first message may be tried now: there is one, and its pause is over.
  bool due(SteadyClock::time_point now) const;
  // Whole seconds (at least 1) until the first message may be tried, while it waits.
  std::optional<uint64_t> wait_left(SteadyClock::time_point now) const;
  // A try failed: the pause before the next one.
  std::chrono::seconds failed(SteadyClock::time_point now, std::chrono::seconds base);
  // The CLI answered: the next try may come at once.
  void answered();
  uint32_t failures() const { return failures_; }

 private:
  Status save() const;

  fs::path file_;
  Record record_;
  uint32_t failures_ = 0;
  SteadyClock::time_point retry_at_{};
};

}  // namespace vesk::wrapper::pending
