#include "road/poll.hpp"

// The poll's loop: one thread that turns between its listener, the perch's
// spool, the alarm store, the drop files and the handoff check. Nothing taken
// out of the spool or off a connection is counted delivered before its line
// is on standard output (or, for a caller that takes its lines from the
// perch, stored there): a received frame is acknowledged to its sender only
// then, and spooled rows are marked delivered batch by batch after printing.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/json_file.hpp"
#include "common/loopback.hpp"
#include "common/protocol.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/deliver.hpp"
#include "road/drop_files.hpp"
#include "road/envelope.hpp"
#include "road/handoff.hpp"
#include "road/handover.hpp"
#include "road/listener.hpp"
#include "road/new_alarm_store.hpp"
#include "road/poll_drain.hpp"
#include "road/poll_session.hpp"
#include "road/registry.hpp"
#include "road/setup.hpp"
#include "road/spool.hpp"
#include "road/spool_parts.hpp"
#include "road/spool_take.hpp"

namespace vesk::poll {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// now + amount (in units of Unit), or the clock's maximum when that would overflow.
template <class Unit>
SteadyClock::time_point saturating_add(SteadyClock::time_point now, uint64_t amount) {
  using Rep = SteadyClock::duration::rep;
  const auto per_unit = std::chrono::duration_cast<SteadyClock::duration>(Unit(1)).count();
  const Rep headroom = SteadyClock::time_point::max().time_since_epoch().count() -
                       now.time_since_epoch().count();
  if (amount > static_cast<uint64_t>(headroom / per_unit)) return SteadyClock::time_point::max();
  return now + SteadyClock::duration(static_cast<Rep>(amount) * per_unit);
}


// The perch a poll sets up (--setup, or a missing record) is the one its own
// flags describe.
setup::SetupOptions setup_options_of(const PollArgs& args) {
  return {args.id, args.mode, args.live, args.psyche, args.session_id};
}

// Set by SIGTERM, SIGINT and SIGHUP; the loop ends at its next turn. The
// handlers run without SA_RESTART, so a signal also cuts the current wait short.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }

void install_signal_handlers_once() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: an interrupted wait returns at once
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

void report(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

uint64_t saturating_ms(uint64_t seconds) {
  constexpr uint64_t limit = std::numeric_limits<uint64_t>::max() / 1000;
  return seconds > limit ? std::numeric_limits<uint64_t>::max() : seconds * 1000;
}

SteadyClock::time_point after_ms(uint64_t ms) {
  // compute_loop_deadline without an alarm is exactly "now + ms, saturated".
  return compute_loop_deadline(ms, std::nullopt);
}

// The line of a split message's rest; none when the parts do not fit the row
// (the message then goes out whole).
std::optional<std::string> rest_line(std::string_view id, const spool::SpoolRow& row, const protocol::Message& message,
                                     const spool_parts::Parts& parts) {
  // The parts count bytes of the row's body, which may begin with a sender
  // line that the message's body leaves out.
  const size_t lead = row.body.size() - message.body.size();
  if (parts.body_at < lead) return std::nullopt;
  return envelope::render_rest_line(id, message, parts.body_at - lead, parts.next, parts.of);
}

// A successor that ends sooner than this counts as a failed handoff.
constexpr auto MIN_SUCCESSOR_LIFETIME = std::chrono::seconds(2);

class PollRun {
 public:
  explicit PollRun(const PollArgs& options)
      : opt_(options), slice_ms_(clamp_slice_ms(options.timeout)) {}

  int run();

 private:
  Status bind_and_announce();
  void write_own_pid();
  bool print_line(const protocol::Message& message);
  // How a hand-over went: the line is the caller's, or it could not be
  // stored, or the frame's sender gave up meanwhile (its copy was removed).
  enum class Handed { Taken, NotStored, SenderGone };
  Handed hand_over(const protocol::Message& message, const listener::Received* frame,
                   std::optional<int64_t> row = std::nullopt);
  bool print_raw(std::string_view line);
  void release_listener(bool disarm);

  std::optional<int> check_handoff();
  void fire_alarms();
  std::optional<int> drain_spool();
  bool take_row(const spool::SpoolRow& row, const spool_parts::Parts* parts);
  std::optional<int> print_frame(listener::Received& frame);
  void announce_drop_files();
  std::optional<int> check_pulse();
  std::optional<int> wait_for_frame();
  void note_delivery();

  const PollArgs& opt_;
  uint64_t slice_ms_;
  // The caller takes each line from the perch (the Psyche's wrapper): a
  // message is safe once stored there, printed or not.
  const bool hands_over_ = handover::asked();
  // The conversation this poll runs in, whose hooks may have handed out the
  // first parts of a message: it prints only the rest of such a message.
  const std::string conversation_ = poll_session::conversation(opt_.session_id);
  fs::path base_;
  std::optional<listener::PerchListener> listener_;
  std::optional<sqlite::Connection> registry_held_;
  std::optional<new_alarm_store::AlarmCache> alarms_;
  bool more_due_ = false;
  fs::path alarm_store_;
  handoff::HandoffWatch handoff_watch_;
  std::set<fs::path> failed_handoffs_;  // not tried again in this run
  drop_files::DropAnnouncer drops_;
  fs::path drop_home_;
  SteadyClock::time_point pulse_deadline_ = SteadyClock::time_point::max();
  std::optional<poll_drain::SpoolDrain> spool_drain_;
};

// How long a received frame waits for standard output to take its line. The
// sender waits for the acknowledgement within its own budget; past this, the
// frame is handed back (its sender spools it) rather than printed late, when the
// sender may have spooled it already.
constexpr int STDOUT_READY_MS = 1000;

bool output_ready(int timeout_ms) {
  const auto deadline = loopback::Clock::now() + std::chrono::milliseconds(timeout_ms);
  // An error or a closed descriptor counts as ready: the write then says so.
  return loopback::wait_until(STDOUT_FILENO, POLLOUT, deadline) != 0;
}

Status PollRun::bind_and_announce() {
  auto bound = listener::PerchListener::bind(opt_.id, std::chrono::milliseconds(slice_ms_));
  if (!bound) return bound.error();
  listener_.emplace(std::move(*bound));
  // Held open while listening, so that a sender's lookup finds the registry's
  // WAL index in memory instead of rebuilding it from the log. (This process
  // never forks without exec: a child that inherited the connection must not
  // use SQLite.)
  if (auto registry = registry::open(base_)) registry_held_.emplace(std::move(*registry));
  write_own_pid();
  return {};
}

// While it listens, the perch record carries this process's id; every other
// field of an earlier record stays.
// A record whose only fault is its pid (negative, a fraction, a stray text)
// keeps its other fields, the session id and project history among them: the
// pid is the one field the poll rewrites anyway.
std::optional<types::InfoJson> read_record_mending_pid(const fs::path& info) {
  if (auto record = types::read_info(info)) return record;
  auto json = json_file::read(info, types::RECORD_LIMITS);
  if (!json || !json->is_object() || !json->contains("pid")) return std::nullopt;
  (*json)["pid"] = "BUSY";
  auto record = types::parse_info_json(json->dump());
  if (!record) return std::nullopt;
  return std::move(*record);
}

void PollRun::write_own_pid() {
  const fs::path info = veskery::info_file(opt_.id);
  auto record = read_record_mending_pid(info);
  if (!record) {
    auto aside = setup::set_aside_unreadable_record(opt_.id);
    if (!aside) {
      report(fmt::format("[vesk] poll: {}", aside.error().message));
      return;
    }
    if (*aside) report(fmt::format("[vesk] poll: {}", **aside));
    // A poll of a perch that was never set up: the perch exists from now on.
    if (::mkdir(veskery::perch_dir(opt_.id).c_str(), 0700) != 0 && errno != EEXIST) {
      report(fmt::format("[vesk] poll: could not create the perch directory of {}: {}", opt_.id,
                         std::strerror(errno)));
      return;
    }
    record = fresh_record(setup_options_of(opt_));
  }
  record->pid = types::PidValue::Number(static_cast<uint32_t>(::getpid()));
  if (auto w = types::write_info(info, *record); !w) {
    report(fmt::format("[vesk] poll: could not record pid in {}: {}", info.string(), w.error().message));
  }
}

bool PollRun::print_line(const protocol::Message& message) {
  return envelope::emit_event_line(opt_.id, message);
}

bool PollRun::print_raw(std::string_view line) { return envelope::emit_raw_line(line); }

// Stored before anything is acknowledged: a caller frozen or ended while the
// line sat in its pipe still finds the message. One that cannot be stored is
// not taken (its sender spools it, its row stays pending). A store that took
// longer than the frame's sender waits is undone: the sender spools its own
// copy, which a later turn hands over once.
PollRun::Handed PollRun::hand_over(const protocol::Message& message, const listener::Received* frame,
                                   std::optional<int64_t> row) {
  const std::string line = envelope::render_event_line(opt_.id, message);
  auto stored = handover::put(veskery::perch_dir(opt_.id), line + "\n", row);
  if (!stored) {
    report(fmt::format("[vesk] poll: could not store a message for the caller of {}: {}; it is not taken", opt_.id,
                       stored.error().message));
    return Handed::NotStored;
  }
  if (frame != nullptr && frame->abandoned()) {
    if (auto gone = handover::remove(*stored); !gone) {
      report(fmt::format("[vesk] poll: the sender gave up while a message was stored, and the stored copy stays: {}",
                         gone.error().message));
      return Handed::NotStored;
    }
    return Handed::SenderGone;
  }
  (void)print_raw(line);  // the caller reads the stored line
  return Handed::Taken;
}

// The listener's release spools frames still waiting in its backlog, so
// nothing a sender already counted as delivered dies with the socket.
void PollRun::release_listener(bool disarm) {
  if (!listener_) return;
  if (disarm) listener_->disarm();
  listener_.reset();
}

std::optional<int> PollRun::check_handoff() {
  auto target = handoff_watch_.check();
  if (!target) return std::nullopt;
  const char* under = std::getenv(handoff::UNDER_WRAPPER_ENV);
  if (under != nullptr && std::string_view(under) == "1") {
    release_listener(/*disarm=*/true);
    std::fflush(stdout);
    report(fmt::format("HANDOFF_DEFER:{}", opt_.id));
    return handoff::HANDOFF_DEFER_EXIT_CODE;
  }
  // Only a stream poll hands off: the successor's arguments carry no --once
  // and no --pulse-interval, so a one-shot or pulsed poll would never end.
  if (opt_.once || opt_.pulse_interval || handoff::is_handoff_child()) return std::nullopt;
  if (failed_handoffs_.count(*target) != 0) return std::nullopt;

  const bool held = listener_.has_value();
  release_listener(/*disarm=*/true);
  std::fflush(stdout);
  std::vector<std::string> args{target->string()};
  for (auto& a : handoff::argv_rewrite(opt_.id, opt_.live, opt_.psyche)) args.push_back(std::move(a));
  const auto started = SteadyClock::now();
  auto status = handoff::spawn_and_wait_inherit_stdio(*target, args, {{handoff::HANDOFF_CHILD_ENV, "1"}},
                                                       &g_stop_signal);
  // A successor that ends at once (a crash, a refusal, any status) has not
  // taken the perch over: the perch must not go down with it.
  if (status && (g_stop_signal != 0 || SteadyClock::now() - started >= MIN_SUCCESSOR_LIFETIME)) {
    return *status;
  }
  const std::string why =
      status ? fmt::format("it ended at once with status {}", *status) : status.error().message;
  report(fmt::format("[vesk] poll: handoff to {} failed ({}); {} goes on listening", target->string(), why,
                     opt_.id));
  failed_handoffs_.insert(*target);
  if (!held) return std::nullopt;
  if (auto bound = bind_and_announce(); !bound) {
    report(bound.error().message);
    return 1;
  }
  return std::nullopt;
}

void PollRun::fire_alarms() {
  if (!alarms_) return;
  const size_t fired = new_alarm_store::drain_due_into_cache(*alarms_, opt_.id, alarm_store_);
  // A full batch may have left more due: the next turn comes without a wait.
  more_due_ = fired == new_alarm_store::MAX_FIRE_PER_TURN && new_alarm_store::has_due(alarms_->entries);
}

// Prints pending spool rows (see poll_drain). With --once it stops after the
// first.
std::optional<int> PollRun::drain_spool() {
  const poll_drain::Reader reader{
      [this](const spool::SpoolRow& row, const spool_parts::Parts* parts) { return take_row(row, parts); },
      [this] { return hands_over_ ? handover::rows_waiting(veskery::perch_dir(opt_.id)) : std::set<int64_t>{}; },
      [this] { note_delivery(); }};
  return spool_drain_->drain(reader);
}

// A message whose first parts this conversation has goes out as its rest,
// under its head; any other whole.
bool PollRun::take_row(const spool::SpoolRow& row, const spool_parts::Parts* parts) {
  const auto message = spool::message_of(row);
  if (hands_over_) return hand_over(message, nullptr, row.id) == Handed::Taken;
  const auto rest = parts ? rest_line(opt_.id, row, message, *parts) : std::nullopt;
  if (rest ? print_raw(*rest) : print_line(message)) return true;
  report("[vesk] poll: standard output is closed; the message stays in the spool");
  return false;
}

void PollRun::announce_drop_files() {
  if (!opt_.live || opt_.psyche) return;
  const std::string psyche_id = opt_.id + "-psyche";
  for (const auto& drop : drops_.due(drop_files::scan_drop_files(drop_home_, opt_.id), SteadyClock::now())) {
    deliver::deliver_body(psyche_id, opt_.id, envelope::compose_file_drop_event(drop.kind, drop.path, opt_.id));
  }
}

void PollRun::note_delivery() {
  if (opt_.pulse_interval) pulse_deadline_ = after_ms(saturating_ms(*opt_.pulse_interval));
}

std::optional<int> PollRun::check_pulse() {
  if (!opt_.pulse_interval || SteadyClock::now() < pulse_deadline_) return std::nullopt;
  std::string line = fmt::format("PULSE_TRIGGER ({})", time::format_utc(time::now_secs_or_stop(), "%Y-%m-%dT%H:%M:%SZ"));
  return print_raw(line) ? 0 : 1;
}

std::optional<int> PollRun::wait_for_frame() {
  std::optional<int64_t> next_alarm;
  if (alarms_) next_alarm = new_alarm_store::next_pulse_epoch(alarms_->entries);
  auto deadline = std::min(compute_loop_deadline(more_due_ ? 0 : slice_ms_, next_alarm), pulse_deadline_);
  // A stop signal that came during this turn's work ends the poll now; one
  // that comes during the wait interrupts it (no SA_RESTART).
  if (g_stop_signal != 0) return 0;
  auto frame = listener_->recv_blocking_until(deadline);
  if (!frame) return std::nullopt;
  // Whatever a sender spooled before this frame was sent comes first, so that
  // one sender's messages keep their order across the two roads. A frame left
  // unacknowledged is spooled by its sender.
  if (auto done = drain_spool()) return done;
  return print_frame(*frame);
}

// Prints a received frame and only then acknowledges it. When its sender has
// given up, or standard output does not take the line in time, the frame is
// left to the sender, which spools it.
std::optional<int> PollRun::print_frame(listener::Received& frame) {
  if (frame.abandoned()) return std::nullopt;
  if (hands_over_) {
    const Handed handed = hand_over(frame.message, &frame);
    if (handed == Handed::SenderGone) return std::nullopt;
    if (handed == Handed::NotStored) return 1;
  } else if (!output_ready(STDOUT_READY_MS)) {
    return std::nullopt;
  } else if (!print_line(frame.message)) {
    report("[vesk] poll: standard output is closed; the sender spools the message");
    return 1;
  }
  frame.ack();
  note_delivery();
  if (opt_.once) return 0;
  return std::nullopt;
}

int PollRun::run() {
  base_ = veskery::veskery_dir();
  // A hand-over poll stores whole lines for its caller, which is in no
  // conversation of the hooks.
  spool_drain_.emplace(poll_drain::Options{opt_.id, base_, opt_.once, hands_over_ ? std::string() : conversation_,
                                           poll_session::transcript(opt_.session_id, conversation_),
                                           [](const std::string& line) { report(line); }});
  std::error_code ec;
  // A Self poll looks where Self works, wherever the poll was started.
  drop_home_ = drop_files::project_dir_of(opt_.id).value_or(fs::current_path(ec));
  if (!opt_.psyche) {
    alarm_store_ = veskery::pulse_file(opt_.id);
    alarms_ = new_alarm_store::load_cache(alarm_store_);
  }
  note_delivery();

  // A pending handoff is taken before the perch is claimed at all.
  if (auto code = check_handoff()) return *code;
  if (auto bound = bind_and_announce(); !bound) {
    report(bound.error().message);
    return 1;
  }

  std::optional<int> done;
  while (!done) {
    if (g_stop_signal != 0) {
      done = 0;
      break;
    }
    if ((done = check_handoff())) break;
    fire_alarms();
    if ((done = drain_spool())) break;
    announce_drop_files();
    if ((done = check_pulse())) break;
    done = wait_for_frame();
  }
  release_listener(/*disarm=*/false);
  spool_drain_->flush_marks();
  return *done;
}

}  // namespace

SteadyClock::time_point compute_loop_deadline(uint64_t base_ms,
                                              std::optional<int64_t> next_alarm_epoch) {
  const auto now = SteadyClock::now();
  const auto base = saturating_add<std::chrono::milliseconds>(now, base_ms);
  if (!next_alarm_epoch) return base;
  const int64_t now_secs = time::now_secs_or_stop();
  // Unsigned difference: an alarm near either end of the 64-bit range cannot overflow.
  const uint64_t until = *next_alarm_epoch > now_secs
                             ? static_cast<uint64_t>(*next_alarm_epoch) - static_cast<uint64_t>(now_secs)
                             : 0;
  const auto alarm = saturating_add<std::chrono::seconds>(now, until);
  return std::min(base, alarm);
}

const volatile std::sig_atomic_t* install_stop_signal_handlers() {
  install_signal_handlers_once();
  return &g_stop_signal;
}

uint64_t clamp_slice_ms(uint64_t timeout_ms) {
  return std::clamp(timeout_ms, MIN_SLICE_MS, MAX_SLICE_MS);
}

int run_poll(const PollArgs& options) {
  if (setup::refused_perch_id("POLL-INVALID", options.id)) return 1;
  install_stop_signal_handlers();
  if (options.setup) {
    if (auto made = setup_perch(setup_options_of(options)); !made) {
      std::fprintf(stderr, "POLL-SETUP-FAILED: %s\n", made.error().message.c_str());
      return 1;
    }
  }
  PollRun run(options);
  return run.run();
}

}  // namespace vesk::poll
