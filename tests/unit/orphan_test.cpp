/*
 * Exercises the orphan check, which decides whether a Self session is gone and, if it is, runs a
 * bounded summary handler and then sends a signoff to its Psyche. The pure pieces are checked as
 * tables: the liveness rule with an injected liveness predicate, and the positional handler
 * arguments. The file-backed pieces read perch records that the tests write into a scoped home.
 * check_orphan is driven through an OrphanContext whose log, dispatch, pause and deliver callbacks
 * all append to one shared event list, so each test can assert the exact order of steps.
 */
#include "live/wrapper/orphan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"
#include "support/child.hpp"

namespace vesk::wrapper::orphan {
namespace {

// Session id written into the records; the dispatch expectation checks that it reaches the handler
// verbatim as the third argument.
const std::string kUuid = "12345678-1234-1234-1234-123456789012";

// Only pid 100 counts as alive here. The rows show the precedence: without a ready marker the
// result is false whatever the record says; with one, a parent pid decides when present, otherwise
// the pid decides, and with neither the session counts as alive.
TEST(OrphanRule, SelfAliveTable) {
  constexpr uint32_t kLive = 100, kDead = 200;
  const auto alive = [](uint32_t pid) { return pid == kLive; };
  const std::optional<uint32_t> none;
  const struct {
    bool ready;
    std::optional<uint32_t> parent, pid;
    bool want;
  } cases[] = {
      {false, kLive, kLive, false},  // no ready marker: gone, whatever the record says
      {false, none, none, false},
      {true, kLive, kDead, true},   // the owner decides, not the listener
      {true, kDead, kLive, false},
      {true, none, kLive, true},
      {true, none, kDead, false},
      {true, none, none, true},     // text pid, or no readable record
  };
  for (const auto& c : cases) {
    EXPECT_EQ(self_alive_rule(c.ready, c.parent, c.pid, alive), c.want)
        << c.ready << " " << c.parent.value_or(0) << " " << c.pid.value_or(0);
  }
  // In both shown cases classify_orphan_return hands its flag back unchanged.
  EXPECT_TRUE(classify_orphan_return(true));
  EXPECT_FALSE(classify_orphan_return(false));
}

// The arguments are two fixed words followed by uuid, self id and psyche id, in that order.
TEST(OrphanRule, FireArgumentsStayPositional) {
  using V = std::vector<std::string>;
  EXPECT_EQ(build_orphan_fire_args("test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self", "test-self-psyche"),
            (V{"_echo-commune", "--force", "test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self", "test-self-psyche"}));
  // A uuid that looks like an option is neither dropped nor moved; it keeps third place after
  // --force.
  const auto odd = build_orphan_fire_args("--forward-to-self", "s", "s-psyche");
  EXPECT_EQ(odd, (V{"_echo-commune", "--force", "--forward-to-self", "s", "s-psyche"}));
}

// The tests' own pid serves as a pid known to be alive, and test::reaped_pid supplies the pid the
// tables treat as dead.
class OrphanFiles : public ::testing::Test {
 protected:
  // extra is raw JSON appended inside the record, so callers begin it with a comma, for example
  // ",\"parent_pid\":123".
  void self_record(const std::string& pid, const std::string& session, const std::string& extra, bool ready) {
    test::write_perch(home_.path(), "velmo", test::record_json("velmo", pid, session, "live", extra), ready);
  }
  test::ScopedHome home_;
  const std::string me_ = std::to_string(::getpid());
  const std::string dead_ = std::to_string(test::reaped_pid());
};

// The same rule as the pure table, this time through is_self_alive reading the perch files; the
// quoted "BUSY" pid is a text pid and counts as alive when ready.
TEST_F(OrphanFiles, SelfAliveFromThePerchFiles) {
  EXPECT_FALSE(is_self_alive("velmo"));  // no perch at all
  const struct {
    std::string pid, extra;
    bool ready, want;
  } cases[] = {
      {me_, "", false, false},
      {me_, ",\"parent_pid\":" + dead_, true, false},
      {dead_, ",\"parent_pid\":" + me_, true, true},
      {"\"BUSY\"", "", true, true},
      {dead_, "", true, false},
      {me_, "", true, true},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty perch, so a ready marker or record left by an earlier row
    // cannot decide a later one.
    std::filesystem::remove_all(home_.path() / "veskery" / "velmo");
    self_record(c.pid, kUuid, c.extra, c.ready);
    EXPECT_EQ(is_self_alive("velmo"), c.want) << c.pid << c.extra << c.ready;
  }
  // Removing only the record leaves the ready marker from the last row in place, which is the
  // ready-but-unreadable case.
  std::filesystem::remove(home_.path() / "veskery" / "velmo" / "info.json");
  EXPECT_TRUE(is_self_alive("velmo"));  // ready, no record: alive
}

// The id is absent without a perch, absent for an empty session, returned when set, and absent
// again once the record is not valid JSON.
TEST_F(OrphanFiles, SessionIdFromTheRecord) {
  EXPECT_EQ(read_self_session_uuid_from_info("velmo"), std::nullopt);
  self_record(me_, "", "", true);
  EXPECT_EQ(read_self_session_uuid_from_info("velmo"), std::nullopt);
  self_record(me_, kUuid, "", true);
  EXPECT_EQ(read_self_session_uuid_from_info("velmo"), kUuid);
  test::write_text_file(home_.path() / "veskery" / "velmo" / "info.json", "{not json");
  EXPECT_EQ(read_self_session_uuid_from_info("velmo"), std::nullopt);
}

// A missing executable yields SpawnFailed with a message. The script writes 3 bytes ("abc") to
// stdout and 2 ("de") to stderr and exits 3, so the outcome is Captured{3, 3, 2}.
TEST(OrphanDispatch, CapturesSizesOrTheStartFailure) {
  test::TempDir dir;
  const auto missing = dispatch_orphan_fire(dir.path() / "absent", {"_echo-commune"});
  ASSERT_TRUE(std::holds_alternative<SpawnFailed>(missing));
  EXPECT_FALSE(std::get<SpawnFailed>(missing).error.empty());
  const auto script = dir.path() / "handler";
  test::write_text_file(script, "#!/bin/sh\nprintf 'abc'\nprintf 'de' >&2\nexit 3\n", true);
  EXPECT_EQ(dispatch_orphan_fire(script, {"x"}), DispatchOutcome(Captured{3, 3, 2}));
}

// check_orphan with recording stand-ins for the handler and the delivery.
class OrphanCheck : public OrphanFiles {
 protected:
  // The grace is zero, so the test never waits; pause only records the step and runs on_pause_,
  // which lets a test rewrite the files in the middle of the grace period.
  OrphanContext ctx() {
    OrphanContext c;
    c.self_id = "velmo";
    c.psyche_id = "velmo-psyche";
    c.exe = "/vesk";
    c.log = [this](const std::string& m) { events_.push_back("log:" + m); };
    c.init_signoff_envelope = [](const std::string& ts) { return "SIGNOFF@" + ts; };
    c.deliver = [this](const std::string& target, const std::string& body) {
      // Only the first 8 characters of the body are recorded, and "SIGNOFF@" is exactly 8, so the
      // timestamp the envelope builder appends is cut off and the expectations stay fixed.
      events_.push_back("deliver:" + target + ":" + body.substr(0, 8));
      if (on_deliver_) on_deliver_();
    };
    c.dispatch = [this](const fs::path& exe, const std::vector<std::string>& args) -> DispatchOutcome {
      std::string joined = exe.native();
      for (const auto& a : args) joined += " " + a;
      events_.push_back("dispatch:" + joined);
      // Every dispatch reports exit 0 with 12 stdout bytes, which is where "stdout_bytes=12" in
      // the expected log comes from.
      return Captured{0, 12, 0};
    };
    c.grace = std::chrono::milliseconds(0);
    c.pause = [this](std::chrono::milliseconds) {
      events_.push_back("pause");
      if (on_pause_) on_pause_();
    };
    return c;
  }
  void psyche_ready() { test::write_perch(home_.path(), "velmo-psyche", test::record_json("velmo-psyche", "1")); }

  std::vector<std::string> events_;
  std::function<void()> on_deliver_;
  std::function<void()> on_pause_;
};

// Here the parent pid is this living process, so check_orphan returns false before any callback
// runs.
TEST_F(OrphanCheck, LivingSelfCostsNothing) {
  self_record(dead_, kUuid, ",\"parent_pid\":" + me_, true);
  EXPECT_FALSE(check_orphan(ctx()));
  EXPECT_TRUE(events_.empty());
}

// The dead parent decides. The seven events come in a fixed order: spawn log, dispatch, exit log,
// detection log, pause, confirmation log, delivery.
TEST_F(OrphanCheck, GoneSelfGetsTheBriefThenTheSignoff) {
  self_record(me_, kUuid, ",\"parent_pid\":" + dead_, true);
  psyche_ready();
  EXPECT_TRUE(check_orphan(ctx()));
  ASSERT_EQ(events_.size(), 7u);
  EXPECT_EQ(events_[0], "log:[ECHO-FIRE] orphan-path: spawning _echo-commune --force (bounded)");
  EXPECT_EQ(events_[1], "dispatch:/vesk _echo-commune --force " + kUuid + " velmo velmo-psyche");
  EXPECT_EQ(events_[2], "log:[ECHO-FIRE] orphan-path: exit=0 stdout_bytes=12 stderr_bytes=0");
  EXPECT_EQ(events_[3], "log:Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF");
  EXPECT_EQ(events_[4], "pause");
  EXPECT_EQ(events_[5], "log:Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF");
  EXPECT_EQ(events_[6], "deliver:velmo-psyche:SIGNOFF@");
}

// Both an empty session and an option-like one count as unusable, so the dispatch is replaced by a
// skip log. The event count drops from seven to five, and the signoff is still delivered last.
TEST_F(OrphanCheck, NoUsableSessionSkipsTheSummaryButStillSignsOff) {
  for (const std::string session : {"", "--forward-to-self"}) {
    events_.clear();
    std::filesystem::remove_all(home_.path() / "veskery" / "velmo");
    // No ready marker here, so the self is gone without any parent_pid.
    self_record(me_, session, ",\"parent_pid\":" + dead_, false);
    psyche_ready();
    EXPECT_TRUE(check_orphan(ctx()));
    ASSERT_EQ(events_.size(), 5u) << session;
    EXPECT_NE(events_[0].find("skipping echo-commune"), std::string::npos);
    EXPECT_EQ(events_[4], "deliver:velmo-psyche:SIGNOFF@");
  }
}

// The dispatch fails and no psyche perch is written, yet check_orphan still returns true. The
// fifth and last event is the confirmation log, so no delivery is recorded.
TEST_F(OrphanCheck, FailedStartAndMissingPsycheStillEndTheLoop) {
  self_record(me_, kUuid, "", false);
  auto c = ctx();
  c.dispatch = [](const fs::path&, const std::vector<std::string>&) -> DispatchOutcome {
    return SpawnFailed{"posix_spawn failed: No such file or directory"};
  };
  EXPECT_TRUE(check_orphan(c));
  ASSERT_EQ(events_.size(), 5u);
  EXPECT_EQ(events_[0], "log:[ECHO-FIRE] orphan-path: spawning _echo-commune --force (bounded)");
  EXPECT_EQ(events_[1], "log:[ECHO-FIRE] orphan-path: spawn FAILED: posix_spawn failed: No such file or directory");
  EXPECT_EQ(events_[4], "log:Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF");
}

// A Self that comes back within the grace period must not find a signoff
// waiting for its Psyche: none was sent.
TEST_F(OrphanCheck, SelfBackWithinTheGraceKeepsTheLoopAndSendsNothing) {
  self_record(me_, kUuid, ",\"parent_pid\":" + dead_, true);
  psyche_ready();
  // During the pause the record turns alive again, with a dead pid but a living parent, so the
  // recheck after the grace keeps the loop going.
  on_pause_ = [this] { self_record(dead_, kUuid, ",\"parent_pid\":" + me_, true); };
  EXPECT_FALSE(check_orphan(ctx()));
  EXPECT_EQ(events_.back(), "log:Self parent recovered during grace period, continuing normally");
  // rfind with position 0 tests only the prefix, so any event starting with "deliver:" fails the
  // test.
  for (const auto& e : events_) EXPECT_EQ(e.rfind("deliver:", 0), std::string::npos) << e;
}

// `live signoff` ends Self before its envelope reaches the wrapper: the
// waiting signoff wins, with no summary run and no envelope of its own.
TEST_F(OrphanCheck, ASignoffWaitingForThePsycheWins) {
  self_record(me_, kUuid, ",\"parent_pid\":" + dead_, false);
  psyche_ready();
  auto c = ctx();
  // While a signoff is waiting the check logs one line and returns false; once nothing is waiting,
  // the same context ends the loop.
  c.signoff_waiting = [] { return true; };
  EXPECT_FALSE(check_orphan(c));
  EXPECT_EQ(events_, (std::vector<std::string>{"log:Self is gone and its signoff is waiting: taking the signoff first"}));
  c.signoff_waiting = [] { return false; };
  EXPECT_TRUE(check_orphan(c));
}

TEST_F(OrphanCheck, AFailingDeliveryIsContained) {
  self_record(me_, "", "", false);
  psyche_ready();
  auto c = ctx();
  // The thrown exception must not escape: check_orphan still returns true.
  c.deliver = [](const std::string&, const std::string&) { throw std::runtime_error("spool gone"); };
  EXPECT_TRUE(check_orphan(c));
}

}  // namespace
}  // namespace vesk::wrapper::orphan
