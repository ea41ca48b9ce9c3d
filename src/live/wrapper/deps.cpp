#include "live/wrapper/deps.hpp"

#include <signal.h>

#include <memory>

#include "common/veskery.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "road/deliver.hpp"
#include "road/handoff.hpp"
#include "road/spool.hpp"

namespace vesk::wrapper::deps {

void Psyche::log(const std::string& line) const { lifecycle::log_line(log_path, line); }

fs::path Psyche::perch() const { return veskery::perch_dir(psyche_id); }

pending::Queue Psyche::queue() const {
  pending::Queue queue(perch(), [log = log_path](const std::string& line) { lifecycle::log_line(log, line); });
  queue.take_up();
  return queue;
}

WrapperDeps WrapperDeps::real(int stop_fd) {
  WrapperDeps d;
  d.stop_fd = stop_fd;
  // No child outlives the wrapper: a stop ends the child's whole group
  // first, and a wrapper killed outright leaves it SIGTERM.
  d.run_child = [stop_fd](const subprocess::Command& cmd) {
    subprocess::Command bound = cmd;
    bound.stop_fd = stop_fd;
    bound.end_with_parent = true;
    return subprocess::run_captured(bound);
  };
  d.deliver = [](const std::string& target, const std::string& from, const std::string& body) -> Status {
    auto outcome = deliver::deliver_via_tcp_or_spool(target, from, body);
    if (outcome.delivered()) return {};
    return outcome.error;
  };
  // A delivery to the spool leaves a row there: one with the answer's sender
  // and body after the mark means it arrived. (One by TCP leaves nothing to
  // look for: its window is the microseconds between the listener's close and
  // the answer's removal.)
  d.receipts.mark = [](const pending::Delivery& p) -> std::optional<int64_t> {
    auto last = spool::last_row_id(p.target, veskery::veskery_dir());
    if (!last) return std::nullopt;
    return *last;
  };
  d.receipts.arrived = [](const pending::Delivery& p, int64_t mark) {
    auto held = spool::holds_row_after(p.target, veskery::veskery_dir(), mark, p.from, p.body);
    return held && *held;
  };
  auto watch = std::make_shared<handoff::HandoffWatch>();
  d.handoff_available = [watch] { return watch->check(); };
  d.spawn_detached = [](const subprocess::Command& cmd) { return subprocess::spawn_detached(cmd); };
  d.now = [] { return SteadyClock::now(); };
  d.successor_takes_over = [stop_fd](const process::Identity& successor, const fs::path& pid_file) {
    constexpr std::chrono::milliseconds LOOK{50};
    const auto end = SteadyClock::now() + HANDOVER_WAIT;
    for (;;) {
      if (!process::is_alive(successor)) return Takeover::Ended;
      auto named = veskery::read_file(pid_file, veskery::OWN_FILE);
      if (named && process::pid_from_text(*named) == successor.pid) return Takeover::TookOver;
      if (lifecycle::stop_requested(stop_fd)) return Takeover::Stopped;
      if (SteadyClock::now() >= end) return Takeover::TimedOut;
      (void)process::wait_gone(successor.pid, LOOK, stop_fd);
    }
  };
  d.end_successor = [](const process::Identity& successor) {
    constexpr std::chrono::seconds GONE_WITHIN{10};
    if (!process::is_alive(successor)) return;
    if (const auto pid = process::checked_pid(successor.pid)) (void)::kill(*pid, SIGKILL);
    (void)process::wait_gone(successor.pid, GONE_WITHIN);
  };
  d.pause = [stop_fd](std::chrono::milliseconds span) { return lifecycle::pause_unless_stopped(stop_fd, span); };
  return d;
}

}  // namespace vesk::wrapper::deps
