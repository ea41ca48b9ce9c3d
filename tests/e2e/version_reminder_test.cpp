// The Stop hook queues the version-change reminder for the stopping session's
// perch once, prints nothing, and leaves the sentinel alone while no perch can
// be told.
#include <memory>
#include <string>
#include <vector>

#include "e2e/hook_fixture.hpp"

namespace vesk {
namespace {

using test::hook_json::Common;

// A session id shared by every hook input and perch in this file, so the hook can match the
// stopping session to a perch's record.
constexpr const char* kSession = "abcdef01-2345-6789-abcd-ef0123456789";

// Each test seeds last-seen-version.json, registers a perch and runs `hook-check` with a Stop
// input, then checks the sentinel text and the perch's queue.
class StopReminder : public test::HookTest {
 protected:
  // Appends ZNA_OVERRIDE_PKG_VERSION to a copy of the environment, so the hook acts as that
  // version; running("1.10.10") against a sentinel of 1.10.9 is a change.
  test::ChildEnv running(const std::string& version) const {
    auto e = env();
    e.set.push_back({"ZNA_OVERRIDE_PKG_VERSION", version});
    return e;
  }
  // Returned verbatim, so comparisons also pin the file's exact JSON form.
  std::string sentinel() const { return test::read_text_file(home() / "last-seen-version.json"); }
};

TEST_F(StopReminder, QueuesOnceForThePerchOfTheSession) {
  test::write_text_file(home() / "last-seen-version.json", R"({"version":"1.10.9"})");
  const std::string stop = test::hook_json::stop(Common{kSession});

  // No perch for the session yet: nothing queued, the sentinel waits.
  auto r = hook("hook-check", stop, running("1.10.10"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(sentinel(), R"({"version":"1.10.9"})");

  // Not owned, so this perch is found only through its recorded session id.
  perch("alpha", "listener", kSession, std::nullopt, /*owned=*/false);
  // The second run finds the sentinel already at 1.10.10 and queues nothing, which is why exactly
  // one row is expected.
  for (int i = 0; i < 2; ++i) {
    r = hook("hook-check", stop, running("1.10.10"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_EQ(sentinel(), R"({"version":"1.10.10"})");
  const auto rows = pending("alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "version-change");
  // rfind with position 0 tests only whether the body starts with this prefix.
  EXPECT_EQ(rows[0].body.rfind("<zna-version-changelog>\n  <old>1.10.9</old>\n  <new>1.10.10</new>", 0), 0u);
}

// Each input carries an unusable session_id (a number, a duplicate key, an object), so the perch
// must be found through the owning process instead.
TEST_F(StopReminder, AMalformedSessionIdIsFoundByItsClaudeProcess) {
  perch("alpha", "listener", kSession);  // owned by this test, the hook's "Claude process"
  const std::string inputs[] = {
      R"({"hook_event_name":"Stop","session_id":7})",
      R"({"hook_event_name":"Stop","session_id":"a","session_id":"b"})",
      R"({"session_id":{"id":"a"},"hook_event_name":"Stop"})",
  };
  // Each input resets the sentinel first, so every pass adds one more row: 1, 2, then 3.
  size_t queued = 0;
  for (const auto& input : inputs) {
    test::write_text_file(home() / "last-seen-version.json", R"({"version":"1.10.9"})");
    const auto r = hook("hook-check", input, running("1.10.10"));
    EXPECT_EQ(r.code, 0) << input;
    EXPECT_EQ(r.out + r.err, "") << input;
    EXPECT_EQ(sentinel(), R"({"version":"1.10.10"})") << input;
    EXPECT_EQ(pending("alpha").size(), ++queued) << input;
  }
}

TEST_F(StopReminder, AFailedTurnRemindsAsAStopDoes) {
  test::write_text_file(home() / "last-seen-version.json", R"({"version":"1.10.9"})");
  perch("alpha", "listener", kSession);
  const auto r = hook("hook-check", test::hook_json::stop_failure(Common{kSession}), running("1.10.10"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(sentinel(), R"({"version":"1.10.10"})");
  ASSERT_EQ(pending("alpha").size(), 1u);
  EXPECT_EQ(pending("alpha")[0].from_id, "version-change");
}

// Only 1.10.12 is newer than 1.10.11: its first run queues and moves the sentinel, the repeat
// finds it current, and 1.10.10 and 1.9.99 count as older, which also pins numeric rather than
// text ordering of parts.
TEST_F(StopReminder, AnOlderSessionBesideANewerOneNeverMovesTheRecordBack) {
  test::write_text_file(home() / "last-seen-version.json", R"({"version":"1.10.11"})");
  perch("alpha", "listener", kSession);
  const std::string stop = test::hook_json::stop(Common{kSession});
  // Two sessions stop in turn, one of each version: one reminder in all.
  for (const char* version : {"1.10.10", "1.10.12", "1.10.10", "1.10.12", "1.9.99"}) {
    const auto r = hook("hook-check", stop, running(version));
    EXPECT_EQ(r.code, 0) << version;
    EXPECT_EQ(r.out + r.err, "") << version;
  }
  EXPECT_EQ(sentinel(), R"({"version":"1.10.12"})");
  const auto rows = pending("alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].body.find("<old>1.10.11</old>\n  <new>1.10.12</new>"), std::string::npos) << rows[0].body;
}

// All thirty children are started before any gets input, so their hook runs overlap; one row and
// one sentinel update are expected.
TEST_F(StopReminder, ThirtyConcurrentStopsQueueOneReminder) {
  test::write_text_file(home() / "last-seen-version.json", R"({"version":"1.10.9"})");
  perch("alpha", "listener", kSession);
  std::vector<std::unique_ptr<test::Child>> stops;
  for (int i = 0; i < 30; ++i) {
    stops.push_back(std::make_unique<test::Child>(VESK_BINARY, std::vector<std::string>{"hook-check"},
                                                  running("1.10.10"), project()));
  }
  for (auto& s : stops) s->write_stdin(test::hook_json::stop(Common{kSession}));
  for (auto& s : stops) {
    const auto r = s->finish(std::chrono::seconds(30));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_EQ(sentinel(), R"({"version":"1.10.10"})");
  EXPECT_EQ(pending("alpha").size(), 1u);
}

// `version-remind` writes the given version into the sentinel silently; a version without three
// parts exits 1 with the message below.
TEST_F(StopReminder, VersionRemindRollsTheSentinelBack) {
  auto r = run_vesk({"version-remind", "1.10.9"}, env());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(sentinel(), R"({"version":"1.10.9"})");
  r = run_vesk({"version-remind", "1.10"}, env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: 1.10 must match X.Y.Z semver\n");
}

}  // namespace
}  // namespace vesk
