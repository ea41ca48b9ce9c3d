// What the Psyche owes and must not lose: the messages waiting for a turn that
// succeeds, and the answers waiting to be delivered. They live in the
// Psyche's perch directory, written before the step they guard, so that a
// failing agent CLI, a wrapper ended at any moment (SIGKILL too), a revive or
// a handoff successor finds them and goes on where this one stopped. Beside
// them, what the tries of the first message left: how many counted against
// it, and the session a failed try left it in (written after the try: the
// note may be lost, the message never).
//
// The store, `pending/`, holds one small JSON file per entry (their formats:
// pending_entries.hpp), so that taking a message writes that message alone
// and answering it removes it alone. <seq> is one counter for messages and
// answers; it never wraps (a name past MAX_SEQ is set aside) and goes past
// every entry, dead letter and counted message found. A file the wrapper
// cannot read (damaged, planted, over its cap) is set aside alone, renamed,
// never deleted, and its neighbours are taken up. A write that fails (a full
// disk) leaves the entry in memory; it is written as soon as a later write
// succeeds, and never dropped while the wrapper lives.
//
// At most MAX_MESSAGES messages and MAX_BYTES of them wait; a message beyond
// that is not taken, and its caller sets it aside as a dead letter
// (dead_letters.hpp). The store's first form, the one document
// `pending.json` (first_form.hpp), is read once and moved in:
// each of its entries at a seq fixed before the first is written, so that a
// move cut short and done again writes each entry once; nothing of the queue
// is answered or delivered until the move is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "live/wrapper/pending_entries.hpp"
#include "live/wrapper/retry.hpp"

namespace vesk::wrapper::pending {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

inline constexpr size_t MAX_MESSAGES = 1000;
inline constexpr uint64_t MAX_BYTES = 256ULL * 1024 * 1024;
using pending_entries::Delivery;
using pending_entries::ENTRY_LIMIT;
using pending_entries::MAX_SEQ;

// A message owed a turn: its place in the queue and its text.
struct Message {
  uint64_t seq = 0;
  std::string text;
};

using pending_entries::Contents;
using pending_entries::peek;

// How a delivery that an end of the wrapper cut short is told from one that
// never happened: `mark` is taken before each delivery and kept with the
// answer (none: no mark can be had, the delivery goes on all the same);
// `arrived` says whether a delivery made after that mark is where it went.
struct Receipts {
  std::function<std::optional<int64_t>(const Delivery&)> mark;
  std::function<bool(const Delivery&, int64_t mark)> arrived;
};

using retry::retry_base;
using retry::retry_pause;

using Log = std::function<void(const std::string&)>;

class Queue {
 public:
  Queue() = default;
  // The store of the Psyche whose perch directory is `perch`; `log` gets one
  // line for each thing the queue did that a person may need to know.
  Queue(fs::path perch, Log log);

  // Takes up what an earlier wrapper left: the store, and a first-form file.
  void take_up();

  // A message waits for its turn.
  bool has_messages() const;
  size_t waiting() const;
  // The first message owed a turn, read from the store. One that cannot be
  // read is set aside and the next one taken.
  std::optional<Message> head();

  // Takes a message; false when the caps leave no room (nothing was taken).
  // `origin`, when given, names where it came from (a hand-over file), kept
  // with it.
  bool push(std::string message, std::string origin = {});
  // Whether a message from `origin` is in the queue: none when it is not,
  // true when its entry is on disk, false while it is in memory only. Looks
  // at the messages taken by this queue and at the newest entry found.
  std::optional<bool> holds(std::string_view origin);
  // Everything the queue holds is on disk.
  bool stored() const { return !dirty_; }
  // The message's turn succeeded: its answers are recorded, then it is removed.
  void answered(uint64_t seq, std::vector<Delivery> answers);
  // Moves the message into the dead letters with the reason, and records the
  // notices about it, as one step; false when it could not be moved (it stays).
  bool set_aside(const Message& message, std::string_view why, std::vector<Delivery> notices);
  // Keeps a message that was never taken (the queue was full) as a dead
  // letter; false when it could not be written.
  bool dead_letter(std::string_view message, std::string_view why);
  void send_later(std::vector<Delivery> deliveries);
  // Hands the outbox to `deliver` in order; after a failed delivery, later
  // answers to the same target wait behind it. With receipts, each answer is
  // marked before its delivery, and one whose marked delivery arrived (the
  // last wrapper ended before it removed the answer) is not delivered again.
  // Returns how many wait.
  size_t flush(const std::function<bool(const Delivery&)>& deliver, const Receipts& receipts = {});
  // Writes what an earlier write left in memory.
  void store();

  bool told_self() const { return state_.told_self; }
  void set_told_self(bool told);
  // How many failed tries of the first message counted against it;
  // `refused` counts one more (the message must be the first).
  uint32_t refusals(uint64_t seq) const;
  uint32_t refused(uint64_t seq);
  // A failed try left message `seq` (the first) in `session`: the CLI sends
  // it with the next prompt there. Recorded with the count of its tries, so
  // that whichever wrapper runs the next try there (a handoff successor, this
  // one after its successor failed) asks for its answer instead of sending
  // it again. Written after the try: an end of the wrapper before loses the
  // note (the message is sent once more), never the message.
  // `whole_next`: the session shows the message to the model only as a
  // compaction's summary tells it (it must be compacted before its next
  // request, or was compacted at a try that asked for the answer), so its
  // next try there sends it whole; the session holds it all the same.
  void note_kept(uint64_t seq, std::string session, bool whole_next = false);
  // A failed try left the first message owed a turn in `session` (a fresh
  // session holds nothing of it), and its next try there asks for its answer.
  bool first_kept_in(std::string_view session) const;
  // `session` holds the first message owed a turn, whether its next try
  // asks for its answer or sends it whole: anything else run there would
  // carry it.
  bool first_left_in(std::string_view session) const;

  // The first message may be tried now: there is one, and its pause is over.
  bool due(SteadyClock::time_point now) const;
  // Whole seconds (at least 1) until the first message may be tried, while it waits.
  std::optional<uint64_t> wait_left(SteadyClock::time_point now) const;
  // A try failed: the pause before the next one.
  std::chrono::seconds failed(SteadyClock::time_point now, std::chrono::seconds base) {
    return streak_.failed(now, base);
  }
  // The next message may be tried at once (the failures in a row still count).
  void no_pause() { streak_.no_pause(); }
  // A message turn succeeded: the failures in a row end.
  void end_streak() { streak_.end(); }
  uint32_t failures() const { return streak_.failures(); }

 private:
  struct Waiting {
    uint64_t seq = 0;
    uint64_t bytes = 0;
    bool on_disk = false;
    bool answered = false;
    std::optional<std::string> text;    // while not on disk, or once read
    std::optional<std::string> origin;  // once known ("": none)
  };
  struct Parcel {
    uint64_t seq = 0;
    uint64_t for_seq = 0;
    Delivery delivery;
    bool on_disk = false;
    std::optional<int64_t> sent_after;  // a delivery began after this mark
  };
  using State = pending_entries::State;

  struct FirstForm {
    fs::path file;
    size_t damaged = 0;
  };

  fs::path entry_file(bool message, uint64_t seq) const;
  uint64_t fresh_seq();
  void enqueue(uint64_t seq, std::string message, std::string origin, const std::string& entry);
  bool holds_seq(uint64_t seq) const;
  void forget_tries_of(uint64_t seq);
  void take_head(uint64_t seq);
  void finish_first_form();
  bool write_entry(const fs::path& file, std::string_view text, std::string_view what);
  void set_aside_file(const fs::path& file, std::string_view why) const;
  void scan_store();
  void take_up_first_form();
  void add_parcel(uint64_t for_seq, Delivery delivery, uint64_t seq = 0);
  bool send(Parcel& parcel, const std::function<bool(const Delivery&)>& deliver, const Receipts& receipts);
  void write_state();
  void settle();

  fs::path perch_;
  fs::path dir_;
  Log log_ = [](const std::string&) {};
  std::deque<Waiting> messages_;
  std::vector<Parcel> outbox_;
  State state_;
  bool state_on_disk_ = true;
  bool dirty_ = false;  // something lives in memory only
  std::optional<FirstForm> first_form_;
  uint64_t next_seq_ = 1;
  retry::Streak streak_;
};

}  // namespace vesk::wrapper::pending
