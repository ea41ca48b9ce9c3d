/*
 * Drives schedule end to end inside a scoped home. run captures stdout and stderr, counts calls to
 * an injected stdin reader, and returns the exit status with both outputs. Successful calls append
 * to the agent's pulse file in call order. Refusals exit 1, print one prefixed line to stderr and
 * nothing to stdout, and leave no store.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/veskery.hpp"
#include "road/new_alarm.hpp"
#include "road/new_alarm_spec.hpp"
#include "road/new_alarm_store.hpp"
#include "support/scoped_home.hpp"

namespace vesk::new_alarm {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
  int stdin_reads;
};

// The reader returns stdin_text and counts its calls in reads, so a test can tell whether schedule
// reached the stdin step. The message-file argument is always nullopt here, so bodies come from
// words or stdin.
Outcome run(std::string_view id, std::string_view spec, std::vector<std::string> words,
        std::string stdin_text = "") {
  int reads = 0;
  const new_alarm_spec::StdinReader reader = [&]() -> Result<std::string> {
    ++reads;
    return stdin_text;
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = schedule(id, spec, std::nullopt, words, reader);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return Outcome{status, out, err, reads};
}

class NewAlarmSchedule : public ::testing::Test {
 protected:
  test::ScopedHome home;
};

// The due epoch of "+30m" is bracketed by clock readings taken before and after the call, each
// plus 1800, because schedule resolves it against its own clock reading.
TEST_F(NewAlarmSchedule, AddsEntriesInOrderAndNamesTheDueTime) {
  const int64_t before = new_alarm_store::now_secs();
  const Outcome first = run("agent-1", "+30m", {"check", "CI"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out.rfind("Alarm set for agent-1 at ", 0), 0u) << first.out;
  EXPECT_EQ(first.out.back(), '\n');
  // The only newline is the last byte, so the confirmation is exactly one line.
  EXPECT_EQ(first.out.find('\n'), first.out.size() - 1);

  // No words are given, so the body comes from a single stdin read with its trailing newline
  // dropped.
  const Outcome second = run("agent-1", "2026-03-29T15:30:00Z", {}, "from stdin\n");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.stdin_reads, 1);

  const auto entries = new_alarm_store::load_with_mtime(veskery::pulse_file("agent-1")).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "check CI");
  EXPECT_GE(entries[0].epoch, before + 1800);
  EXPECT_LE(entries[0].epoch, new_alarm_store::now_secs() + 1800);
  // A Z instant does not depend on the clock or the local zone, so its epoch is compared exactly.
  EXPECT_EQ(entries[1], (new_alarm_store::PulseEntry{1774798200, "from stdin"}));
}

// Covers agent ids (a slash, empty, and 65 characters against the 1 to 64 limit), an unparsable
// spec, a spec whose minutes fit after scaling but overflow once the clock is added, and a missing
// body.
TEST_F(NewAlarmSchedule, RefusalsLeaveNoStore) {
  struct Case {
    std::string id;
    std::string spec;
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {"bad/id", "+5m", {"x"},
       "NEW-ALARM-INVALID: invalid agent_id 'bad/id': must match [A-Za-z0-9_-]{1,64}\n"},
      {"", "+5m", {"x"}, "NEW-ALARM-INVALID: invalid agent_id '': must match [A-Za-z0-9_-]{1,64}\n"},
      {std::string(65, 'a'), "+5m", {"x"},
       "NEW-ALARM-INVALID: invalid agent_id '" + std::string(65, 'a') +
           "': must match [A-Za-z0-9_-]{1,64}\n"},
      {"me", "+xyz", {"x"},
       "NEW-ALARM-INVALID: unrecognized time spec '+xyz': expected +Nm, +Nh, or +NhMm\n"},
      {"me", "+153722867280912930m", {"x"},
       "NEW-ALARM-INVALID: time spec '+153722867280912930m' is out of range\n"},
      {"me", "+5m", {},
       "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on "
       "stdin.\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.id, c.spec, c.words);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // A bad time spec is refused before standard input is waited for.
  EXPECT_EQ(run("me", "bad", {}).stdin_reads, 0);
  EXPECT_FALSE(fs::exists(veskery::pulse_file("me")));
}

TEST_F(NewAlarmSchedule, RefusesABodyRewrittenByMsys) {
  const Outcome r = run("me", "+5m", {"/usr/local/bin/foo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("NEW-ALARM-INVALID: message '/usr/local/bin/foo' looks like a path", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(veskery::pulse_file("me")));
}

// The 0xFF byte is not valid UTF-8. The body checks let it through, but writing the store fails,
// and schedule reports this as NEW-ALARM-FAILED rather than INVALID, with nothing on stdout.
TEST_F(NewAlarmSchedule, ReportsAStoreThatCannotBeWritten) {
  const Outcome r = run("me", "+5m", {"bad \xFF byte"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("NEW-ALARM-FAILED: cannot write alarm store ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace vesk::new_alarm
