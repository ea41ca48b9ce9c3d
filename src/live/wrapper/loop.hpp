// The Psyche wrapper: the detached process that runs a live agent's Psyche.
// Turn after turn it runs the inner poll of the Psyche's perch, acts on the
// control messages it prints, feeds everything else to the Psyche's Claude
// session and delivers the REPLY and NOTIFY markers of the answer. It runs
// for days: it must never lose a message, never spin and never hang on a child.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/file_lock.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "common/subprocess.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/pending.hpp"
#include "live/wrapper/turn.hpp"
#include "road/handover.hpp"

namespace vesk::wrapper::loop {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

inline constexpr uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
// A message whose tries fail this often against it is set aside as a dead
// letter: a refusal of the request always counts, a failure of no known kind
// only while the CLI was shown to work on a fresh session, an outage never.
inline constexpr uint32_t MAX_REFUSALS = 5;
// The most REPLY and NOTIFY markers of one answer that are delivered.
inline constexpr size_t MAX_MARKERS = 100;
// A failed inner poll is started again after this pause, doubling up to the most.
inline constexpr std::chrono::seconds POLL_RETRY_FIRST{1};
inline constexpr std::chrono::seconds POLL_RETRY_MOST{60};
// How long a wrapper waits for the one before it (a handoff's predecessor, a
// stopped wrapper's clean-up) to end before it gives up.
inline constexpr std::chrono::seconds RUN_LOCK_WAIT{30};
inline constexpr std::chrono::seconds DAILY_REFRESH_INTERVAL{86400};
// How long a predecessor waits for its handoff successor to take the Psyche
// over (hold the run lock and start its first poll); past it the successor is
// ended and the predecessor goes on.
inline constexpr std::chrono::seconds HANDOVER_WAIT{60};

// How a handoff successor's start ended, as its predecessor saw it.
enum class Takeover { TookOver, Ended, TimedOut, Stopped };

// What the wrapper does to the world beyond its files. The real ones start
// processes and deliver messages; tests put fakes in their place.
struct WrapperDeps {
  // Runs one child to its end: the inner poll or a Claude run (always bounded).
  std::function<Result<subprocess::CapturedOutput>(const subprocess::Command&)> run_child;
  // Hands one message to the message road; an error when it was neither
  // sent nor spooled.
  std::function<Status(const std::string& target, const std::string& from, const std::string& body)> deliver;
  // What tells an answer's delivery that an ended wrapper began and that
  // arrived from one that never did (the target's spool); none: no receipts.
  pending::Receipts receipts;
  std::function<std::optional<fs::path>()> handoff_available;
  std::function<Result<uint32_t>(const subprocess::Command&)> spawn_detached;
  std::function<SteadyClock::time_point()> now;
  // Waits (at most HANDOVER_WAIT) until the handoff successor `pid` has
  // taken the Psyche over: it names itself in the wrapper's pid file once it
  // holds the run lock and starts its first poll. A stop signal ends the wait.
  std::function<Takeover(const process::Identity& successor, const fs::path& pid_file)> successor_takes_over;
  // Ends a successor that did not take over (outright: its clean-up would
  // take the Psyche's perch offline), and waits until it is gone.
  std::function<void(const process::Identity& successor)> end_successor;
  // Waits this long, or less when a stop signal comes; true when cut short.
  std::function<bool(std::chrono::milliseconds)> pause;
  // Readable once the wrapper was told to stop (lifecycle::install_stop_signal);
  // -1: never. Every child that run_child starts is ended when it turns readable.
  int stop_fd = -1;

  static WrapperDeps real(int stop_fd = -1);
};

// How `run` ended: after its clean-up, or by handing the Psyche to a successor
// (no clean-up: every perch file is the successor's now).
enum class RunEnd { CleanedUp, HandedOff };

// How one Claude run ended: a response only when it succeeded, and exit code
// 0 only then.
using SessionRun = turn::Outcome;

class WrapperState : public control::FireDispatcher, public control::FileDropDispatcher {
 public:
  std::string self_id;
  std::string psyche_id;
  std::string session_uuid;
  uint64_t period = 0;
  uint32_t gen = 0;
  std::string session_name;
  uint32_t iteration = 0;
  fs::path log_path;
  fs::path exe;
  std::string cli_binary = "claude";
  SteadyClock::time_point last_fresh_launch;
  std::optional<uint64_t> next_pulse_override;
  bool hydrated_from_handoff = false;

  // Builds the state; takes up a handoff state file only when this process
  // was started as a successor (ZNA_WRAPPER_HANDOFF=1), and removes a stale
  // one. A period of 0 (from an older start) is the default period.
  static WrapperState create(std::string self_id, uint64_t period, uint32_t gen, std::string session_name,
                             WrapperDeps deps = WrapperDeps::real());
  // The Psyche's run lock, held for the whole run: a handoff lets it go for
  // its successor, and takes it back when the successor does not take over.
  void hold(file_lock::FileLock run_lock) { run_lock_ = std::move(run_lock); }

  RunEnd run();

  void log(const std::string& msg) const;

  // Turns (session.cpp).
  std::optional<std::pair<int32_t, std::string>> poll_psyche();
  void init_session();
  // One turn of the session with the message: a session is started first
  // when there is none, and afresh when the CLI has lost it.
  SessionRun resume_session_checked(const std::string& message);
  SessionRun resume_session_with_exit(const std::string& message) const;
  // Always true (the loop ends); `exit_code`, when given, receives the run's.
  bool final_session(const std::string& message, int32_t* exit_code = nullptr) const;
  // True when the alternate CLI answered the pulse.
  bool handle_pulse_trigger_recovery(const std::string& message);
  void deliver_markers(const std::string& message, const std::string& response) const;
  void cleanup() const;

  // Passive context and pulse period.
  std::string compose_passive_context() const;
  uint64_t select_pulse_period();

  // Control messages.
  control::FileDropOutcome process_file_drop(const std::string& kind, const std::string& path) const;

  // Handoff to a newer installed version: true once the successor has taken
  // the Psyche over; otherwise the wrapper keeps the Psyche (its queue read
  // again from disk) and never tries that target again.
  bool perform_wrapper_handoff(const fs::path& target);
  // The target to hand off to now: none while this successor is in its first
  // turn, and none that this run has given up on.
  std::optional<fs::path> handoff_target();
  // True once a stop signal came.
  bool stopping() const;

  // Orphan detection and the echo-commune fires (their own modules).
  bool check_orphan() const;
  void fire_echo_commune_if_due();
  void fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self, const std::string& source) const;

  // control::FireDispatcher, control::FileDropDispatcher.
  void dispatch_force(const std::string& prior_uuid, bool forward_to_self, const std::string& source) const override;
  control::FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) const override;
  void log_line(const std::string& msg) const override;

  const WrapperDeps& deps() const { return deps_; }

 private:
  explicit WrapperState(WrapperDeps deps) : deps_(std::move(deps)) {}
  bool psyche_ready() const;
  echo_fire::FireContext fire_context() const;
  subprocess::EnvList poll_env();
  bool feed_taken_drop(const std::string& kind, const fs::path& drop) const;
  void restore_taken_drops() const;
  SessionRun run_claude(const std::string& binary, std::vector<std::string> args, std::string input,
                        std::chrono::seconds timeout) const;
  SessionRun start_session();
  void save_session_start();

  // The messages owed an answer (pending.hpp): each is recorded before its
  // turn and answered in order; a failed turn keeps it for a later try.
  // `origin`: the poll's hand-over file it came from, removed once recorded.
  void take_message(const std::string& message, const std::optional<handover::Line>& origin);
  bool keep(const std::string& message, const std::optional<handover::Line>& origin);
  void keep_before_stop(const std::string& output, const std::optional<handover::Line>& origin);
  void take_up_handed_lines();
  std::optional<std::pair<handover::Line, std::string>> handed_line();
  std::optional<std::string> read_handed(const handover::Line& line);
  void settle_handed(const handover::Line& line);
  void announce_takeover();
  bool take_back_after_handoff(const process::Identity& successor, bool held);
  void answer_pending();
  void message_failed(const pending::Message& message, const SessionRun& run);
  void set_aside(const pending::Message& message, uint32_t refusals, const std::string& error);
  void refuse_over_cap(const std::string& message);
  bool blame(const SessionRun& run);
  void pulse_turn(const std::string& message);
  void note_streak(bool answered, const std::string& error);
  bool poll_failed(int32_t code, const std::string& output);
  std::vector<pending::Delivery> marker_deliveries(const std::string& message, const std::string& response) const;
  bool deliver_one(const pending::Delivery& delivery) const;
  void flush_outbox();

  WrapperDeps deps_;
  pending::Queue pending_;
  std::optional<file_lock::FileLock> run_lock_;
  std::chrono::seconds retry_base_{30};
  bool started_as_successor_ = false;
  // A successor takes the Psyche over at its first poll; until then it
  // answers nothing (its predecessor may still go on).
  bool took_over_ = true;
  std::set<fs::path> refused_targets_;  // handoff targets not tried again in this run
  std::set<std::string> handed_done_;   // hand-over lines taken in this run
  // Hand-over lines that can be neither read nor set aside: never removed.
  std::set<std::string> handed_unreadable_;
  // A session start succeeded since the first message's last failed try: a
  // failure of no known kind now counts against the message.
  bool fresh_works_ = false;
  // The next run starts on a fresh session: the API refused a request of
  // this one (the CLI sends a failed prompt again with the next), or a try
  // failed in a way of no known kind.
  bool fresh_next_ = false;
  // A lost session was started afresh since a resume last succeeded.
  bool fresh_start_spent_ = false;
  uint32_t poll_failures_ = 0;  // failed inner polls in a row
  bool told_queue_full_ = false;
};

// The values of `_psyche-wrapper SELF_ID PERIOD GEN SESSION_NAME`.
struct PsycheWrapperArgs {
  std::string self_id;
  uint64_t period = 0;
  uint32_t gen = 0;
  std::string session_name;
};

// `vesk _psyche-wrapper SELF_ID PERIOD GEN SESSION_NAME`
int run_psyche_wrapper(const PsycheWrapperArgs& args);

}  // namespace vesk::wrapper::loop
