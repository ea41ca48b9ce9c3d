/*
 * Tests the echo-commune firing logic from the sentinel check down to starting the child. `decide`
 * maps sentinel existence and age against a window to one of three outcomes: no sentinel, fresh,
 * or fire. `short_pulse_override` turns a fresh outcome's remaining time into a wait.
 * `build_inner_argv` lays out the child's arguments. The fixture runs the real firing calls
 * against a fake handler script that records its arguments to a file. Each test seeds the perch
 * records and sentinel first, then checks the returned pulse, the sentinel file, the recorded
 * arguments and the log.
 */
#include "live/wrapper/echo_fire.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_home.hpp"
#include "support/child.hpp"

namespace vesk::wrapper::echo_fire {
namespace {

using Kind = EchoFireDecision::Kind;
// Used as the sentinel age in the row whose comment calls it created in the future; that row must
// still fire.
constexpr uint64_t kMaxSecs = std::numeric_limits<uint64_t>::max();
const std::string kUuid = "12345678-1234-1234-1234-123456789012";

// The rows follow these rules. A missing sentinel always gives SkipNoSentinel, whatever the age or
// window. An existing one fires when its age is unknown or at least the window. Otherwise it is
// fresh with window minus age left, so age 330 against 900 leaves 570. With window 0, age 0
// already meets the window and fires.
TEST(EchoFireDecide, Table) {
  // An empty optional is the case where the sentinel's age could not be read.
  const std::optional<Seconds> unknown;
  const struct {
    bool exists;
    std::optional<Seconds> age;
    uint64_t window;
    EchoFireDecision want;
  } cases[] = {
      {false, Seconds{5000}, 900, EchoFireDecision::no_sentinel()},
      {false, unknown, 900, EchoFireDecision::no_sentinel()},
      {false, Seconds{0}, 0, EchoFireDecision::no_sentinel()},
      {true, unknown, 900, EchoFireDecision::fire()},  // age unknown: clock trouble never blocks
      {true, Seconds{kMaxSecs}, 900, EchoFireDecision::fire()},  // created in the future
      {true, Seconds{900}, 900, EchoFireDecision::fire()},        // exactly the window
      {true, Seconds{901}, 900, EchoFireDecision::fire()},
      {true, Seconds{0}, 0, EchoFireDecision::fire()},
      {true, Seconds{0}, 900, EchoFireDecision::fresh(Seconds{900})},
      {true, Seconds{899}, 900, EchoFireDecision::fresh(Seconds{1})},
      {true, Seconds{330}, 900, EchoFireDecision::fresh(Seconds{570})},
  };
  for (const auto& c : cases) {
    // An unknown age prints as 0 in the failure message, the same as a real age of 0.
    EXPECT_EQ(decide(c.exists, c.age, Seconds{c.window}), c.want)
        << c.exists << " " << (c.age ? c.age->count() : 0) << " " << c.window;
  }
  // Only the fresh outcome carries a number, printed in whole seconds with an "s" suffix.
  EXPECT_EQ(to_string(EchoFireDecision::fresh(Seconds{570})), "SkipSentinelFresh(remaining=570s)");
  EXPECT_EQ(to_string(EchoFireDecision::fire()), "Fire");
  EXPECT_EQ(to_string(EchoFireDecision::no_sentinel()), "SkipNoSentinel");
}

// The first loop checks that clamp_short_pulse raises anything under 60 to 60 and leaves 60 and
// above alone. The second loop feeds fresh remainders into the override with period 1200. Age 840
// leaves 60; age 899 leaves 1, clamped up to 60; age 0 leaves the full 900, still under 1200.
TEST(EchoFireDecide, ShortPulses) {
  for (const auto& [in, out] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 60}, {30, 60}, {59, 60}, {60, 60}, {61, 61}, {500, 500}}) {
    EXPECT_EQ(clamp_short_pulse(in), out) << in;
  }
  // Sentinel ages against the 900-second window, with a 1200-second period.
  for (const auto& [age, pulse] : std::vector<std::pair<uint64_t, uint64_t>>{
           {840, 60}, {600, 300}, {899, 60}, {0, 900}, {330, 570}}) {
    // The window here is the named production constant, not a literal, so these rows track its
    // value.
    const auto d = decide(true, Seconds{age}, ECHO_COMMUNE_WINDOW);
    // ASSERT ends the test if the outcome is not fresh, because `remaining` would mean nothing
    // then.
    ASSERT_EQ(d.kind, Kind::SkipSentinelFresh) << age;
    // The second argument is the regular period; the result is the smaller of the clamped
    // remainder and that period.
    EXPECT_EQ(short_pulse_override(d.remaining, 1200), pulse) << age;
  }
  // The override only ever shortens the wait.
  EXPECT_EQ(short_pulse_override(Seconds{570}, 300), 300u);
  // Remaining 10 clamps to 60, but the 30-second period is shorter and wins, so the clamp never
  // lengthens a wait past the period.
  EXPECT_EQ(short_pulse_override(Seconds{10}, 30), 30u);
}

// The subcommand comes first, then --force before --forward-to-self when each is set, then the
// session id, self name and psyche name in that order.
TEST(EchoFireArgv, FlagsBeforeThePositionals) {
  using V = std::vector<std::string>;
  const struct {
    bool force, forward;
    V want;
  } cases[] = {
      {false, false, V{"_echo-commune", "uuid-c", "self-c", "psyche-c"}},
      {true, false, V{"_echo-commune", "--force", "uuid-c", "self-c", "psyche-c"}},
      {false, true, V{"_echo-commune", "--forward-to-self", "uuid-c", "self-c", "psyche-c"}},
      {true, true, V{"_echo-commune", "--force", "--forward-to-self", "uuid-c", "self-c", "psyche-c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_inner_argv("uuid-c", "self-c", "psyche-c", c.force, c.forward), c.want);
  }
}

// Exercises the real file checks rather than the pure table: existence and age come from the
// sentinel file on disk.
TEST(EchoFireSentinel, FileLifecycle) {
  test::TempDir dir;
  const auto sentinel = dir.path() / ".more-done";
  EXPECT_EQ(echo_fire_decision(sentinel, Seconds{900}).kind, Kind::SkipNoSentinel);
  EXPECT_EQ(echo_fire_decision(sentinel, Seconds{0}).kind, Kind::SkipNoSentinel);
  EXPECT_FALSE(should_fire(sentinel, Seconds{0}));
  // With no file, `sentinel_age` returns an empty optional rather than an age.
  EXPECT_FALSE(sentinel_age(sentinel));

  test::write_text_file(sentinel, "");
  const auto age = sentinel_age(sentinel);
  ASSERT_TRUE(age);
  // The 5-second bound allows for a slow machine between writing the file and reading its age.
  EXPECT_LT(age->count(), 5u);
  const auto fresh = echo_fire_decision(sentinel, Seconds{900});
  EXPECT_EQ(fresh.kind, Kind::SkipSentinelFresh);
  // The age is only a few seconds, so remaining is just under 900 and strictly positive.
  EXPECT_GT(fresh.remaining.count(), 0u);
  EXPECT_LE(fresh.remaining.count(), 900u);
  EXPECT_FALSE(should_fire(sentinel, Seconds{900}));
  // A zero window makes any existing sentinel due at once.
  EXPECT_TRUE(should_fire(sentinel, Seconds{0}));

  // Deleting and rewriting the file resets its age, so the same path goes from due back to fresh.
  std::filesystem::remove(sentinel);
  EXPECT_FALSE(should_fire(sentinel, Seconds{0}));
  test::write_text_file(sentinel, "");
  EXPECT_EQ(echo_fire_decision(sentinel, Seconds{900}).kind, Kind::SkipSentinelFresh);
  EXPECT_TRUE(should_fire(sentinel, Seconds{0}));
}

// A wrapper's view with a fake handler that records its arguments.
class EchoFireWrapper : public ::testing::Test {
 protected:
  // The handler prints each argument on its own line, so `recorded_args` can split the record on
  // newlines.
  void SetUp() override {
    // Written aside and renamed: the test reads the record as soon as it is there.
    test::write_text_file(handler_,
                          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                          "mv \"$0.args.tmp\" \"$0.args\"\n",
                          true);
    // Seeds the psyche's perch record so the firing code finds the psyche named in the context.
    test::write_perch(home_.path(), "velmo-psyche", test::record_json("velmo-psyche", "1", "s", "psyche"));
  }

  // Each call builds a fresh context: self name, psyche name, the fake handler as the executable,
  // the 1200-second period, and a logger that appends every message to log_.
  FireContext ctx() {
    return FireContext{"velmo", "velmo-psyche", handler_, 1200, [this](const std::string& m) { log_.push_back(m); }};
  }
  // Replaces the self perch record with the given session, so each test controls the session id
  // the firing code reads.
  void write_self(const std::string& session) {
    test::write_perch(home_.path(), "velmo", test::record_json("velmo", "\"BUSY\"", session, "live"));
  }
  // The handler runs as a separate process, so this polls up to 15 seconds for the record. It
  // returns an empty list on timeout, so the comparison fails instead of hanging.
  std::vector<std::string> recorded_args() {
    const auto path = handler_.string() + ".args";
    if (!test::eventually([&] { return std::filesystem::exists(path); }, std::chrono::seconds(15))) return {};
    std::vector<std::string> args;
    std::string text = test::read_text_file(path);
    // Every argument line ends in a newline written by printf, so splitting on newlines yields
    // exactly one entry per argument.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      args.push_back(text.substr(start, nl - start));
    }
    return args;
  }
  // Substring match, so tests can check a log fragment without the full message.
  bool logged(const std::string& part) {
    for (const auto& l : log_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Declaration order matters: home_ and bin_ must come before handler_ and sentinel_, whose
  // initializers read their paths.
  test::ScopedHome home_;
  test::TempDir bin_;
  std::filesystem::path handler_ = bin_.path() / "fake-handler";
  std::vector<std::string> log_;
  // The sentinel sits under the scoped home in the psyche's directory, where the firing code is
  // expected to find it.
  std::filesystem::path sentinel_ = home_.path() / "veskery" / "velmo-psyche" / ".more-done";
};

// A fire outcome returns no pulse, deletes the sentinel and starts the handler once, with no
// flags.
TEST_F(EchoFireWrapper, CadenceFireRetiresTheSentinelAndStartsOneChild) {
  write_self(kUuid);
  test::write_text_file(sentinel_, "");
  EXPECT_EQ(act_on_decision(ctx(), EchoFireDecision::fire()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(sentinel_));
  // Expected order is subcommand, session id, self name, psyche name.
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"_echo-commune", kUuid, "velmo", "velmo-psyche"}));
  // The same sentinel never fires twice: it is gone.
  EXPECT_EQ(fire_echo_commune_if_due(ctx()), std::nullopt);
}

// A sentinel just written is fresh, so the call returns a clamped wait between 60 and the
// 900-second window and leaves the file in place.
TEST_F(EchoFireWrapper, FreshSentinelSetsAShortPulseAndStays) {
  write_self(kUuid);
  test::write_text_file(sentinel_, "");
  const auto pulse = fire_echo_commune_if_due(ctx());
  ASSERT_TRUE(pulse);
  EXPECT_GE(*pulse, 60u);
  EXPECT_LE(*pulse, 900u);
  EXPECT_TRUE(std::filesystem::exists(sentinel_));
  // A fresh sentinel stays, so repeated calls keep returning a wait until the file is removed.
  EXPECT_EQ(fire_echo_commune_if_due(ctx()).has_value(), true);
  std::filesystem::remove(sentinel_);
  EXPECT_EQ(fire_echo_commune_if_due(ctx()), std::nullopt);
  // Neither the fresh path nor the no-sentinel path writes to the log.
  EXPECT_TRUE(log_.empty());
}

// Covers an empty session, a path-like one and one not shaped as a UUID. The firing code rejects
// each and logs "not firing".
TEST_F(EchoFireWrapper, NoFireWithoutAValidSessionOrWhenTheSentinelStays) {
  for (const std::string session : {"", "../../etc/passwd", "not-a-uuid"}) {
    write_self(session);
    test::write_text_file(sentinel_, "");
    log_.clear();
    EXPECT_EQ(act_on_decision(ctx(), EchoFireDecision::fire()), std::nullopt);
    // Only the session check fails here, so the sentinel must survive to fire later.
    EXPECT_TRUE(std::filesystem::exists(sentinel_)) << session;  // kept for when the session is known
    EXPECT_TRUE(logged("not firing")) << session;
  }
  // A sentinel that cannot be removed fires nothing.
  write_self(kUuid);
  std::filesystem::remove(sentinel_);
  // Writing a file inside the sentinel path turns it into a non-empty directory that plain removal
  // cannot delete.
  test::write_text_file(sentinel_ / "inside", "");
  log_.clear();
  EXPECT_EQ(act_on_decision(ctx(), EchoFireDecision::fire()), std::nullopt);
  EXPECT_TRUE(logged("cannot retire"));
  // The handler must not have run, so no record file exists.
  EXPECT_FALSE(std::filesystem::exists(handler_.string() + ".args"));
}

// The forced path always passes --force and adds --forward-to-self only when asked. Its log line
// names the prior session, the forward flag and the given source label.
TEST_F(EchoFireWrapper, ForcedFirePassesItsFlagsAndLogsTheSource) {
  fire_echo_commune_force(ctx(), kUuid, true, "clear");
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", kUuid,
                                                       "velmo", "velmo-psyche"}));
  EXPECT_TRUE(logged("[FIRE-EC] spawning _echo-commune --force prior_session=" + kUuid +
                     " forward_to_self=true source=clear"));
  // Removing the first record makes the next `recorded_args` wait for the second run's record
  // rather than reread the old one.
  std::filesystem::remove(handler_.string() + ".args");
  fire_echo_commune_force(ctx(), kUuid, false, "compact");
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"_echo-commune", "--force", kUuid, "velmo", "velmo-psyche"}));
}

// Points the executable at a missing file. The failure must show up only as a log line, with no
// exception or return value to check.
TEST_F(EchoFireWrapper, FailedStartIsLoggedOnly) {
  auto c = ctx();
  c.exe = bin_.path() / "no-such-handler";
  fire_echo_commune_inner(c, kUuid, true, false);
  EXPECT_TRUE(logged("[ECHO-FIRE] spawn FAILED"));
}

}  // namespace
}  // namespace vesk::wrapper::echo_fire
