// The wrapper's handoff to a newer installed version: the successor is
// started, this wrapper lets the run lock go and waits; the successor takes
// the lock, takes the queue up and, at its first poll, names itself in the
// pid file; only then does this wrapper end. A successor that ends before,
// or does not get there in time, is ended, and this wrapper takes the lock
// back and reads the queue again. The successor's side is here too: the
// state it takes up, and its takeover at its first poll.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

#include "common/file_lock.hpp"
#include "common/process.hpp"
#include "common/subprocess.hpp"
#include "live/wrapper/deps.hpp"
#include "live/wrapper/intake.hpp"
#include "live/wrapper/pending.hpp"
#include "live/wrapper/session.hpp"

namespace vesk::wrapper::handoff_run {

namespace fs = std::filesystem;

class Handoff {
 public:
  Handoff(const deps::Psyche& psyche, const deps::WrapperDeps& deps, session::Session& session,
          pending::Queue& queue, intake::Intake& intake)
      : psyche_(psyche), deps_(deps), session_(session), queue_(queue), intake_(intake) {}

  // Takes up a handoff state file only when this process was started as a
  // successor (ZNA_WRAPPER_HANDOFF=1), and removes a stale one. True when the
  // session was taken from it.
  bool take_up_state();
  // The Psyche's run lock, held for the whole run: a handoff lets it go for
  // its successor, and takes it back when the successor does not take over.
  void hold(file_lock::FileLock run_lock) { run_lock_ = std::move(run_lock); }

  bool started_as_successor() const { return started_as_successor_; }
  // A successor takes the Psyche over at its first poll; until then it
  // answers nothing (its predecessor may still go on).
  bool took_over() const { return took_over_; }
  // The predecessor waits for this: the pid file names this wrapper.
  void announce_takeover();

  // The target to hand off to now: none while this successor is in its first
  // turn (`iteration`), and none that this run has given up on.
  std::optional<fs::path> target(uint32_t iteration);
  // The inner poll's environment: it leaves a pending handoff to the wrapper
  // only when the wrapper would take it.
  subprocess::EnvList poll_env(uint32_t iteration);
  // True once the successor has taken the Psyche over (or another wrapper
  // holds the run lock now); otherwise this wrapper keeps the Psyche (its
  // queue read again from disk) and never tries that target again.
  bool perform(const fs::path& target);

 private:
  bool take_back(const process::Identity& successor, bool held);

  const deps::Psyche& psyche_;
  const deps::WrapperDeps& deps_;
  session::Session& session_;
  pending::Queue& queue_;
  intake::Intake& intake_;
  std::optional<file_lock::FileLock> run_lock_;
  bool started_as_successor_ = false;
  bool took_over_ = true;
  std::set<fs::path> refused_targets_;  // handoff targets not tried again in this run
};

}  // namespace vesk::wrapper::handoff_run
