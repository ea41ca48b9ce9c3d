// A poll with many due alarms: each alarm ends up in exactly one place (the
// spool or the store) whenever the poll is stopped, firing never stalls the
// poll or new-alarm, and a poll waiting for the store's lock still stops.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>

#include "common/sqlite.hpp"
#include "poll_fixture.hpp"
#include "road/new_alarm_store.hpp"

namespace vesk::test {
namespace {

class PollAlarmFaults : public PollE2E {
 protected:
  fs::path store() const { return home / "pulses" / "me.json"; }

  void plant_due_alarms(int count) {
    std::vector<new_alarm_store::PulseEntry> entries;
    const int64_t past = static_cast<int64_t>(::time(nullptr)) - 60;
    for (int i = 0; i < count; ++i) entries.push_back({past, "a" + std::to_string(i)});
    fs::create_directories(store().parent_path());
    ASSERT_TRUE(new_alarm_store::write_back(store(), entries).ok());
  }

  // How often each alarm appears in the perch's spool, delivered or not.
  std::map<std::string, int> spooled() const {
    std::map<std::string, int> seen;
    auto conn = sqlite::Connection::open(veskery() / "me" / "spool.db");
    if (!conn) return seen;
    auto stmt = conn->prepare("SELECT body FROM messages");
    if (!stmt) return seen;
    while (true) {
      auto more = stmt->step();
      if (!more || !*more) break;
      auto body = stmt->column_text(0);
      if (!body) continue;
      const auto at = body->rfind("): ");
      if (at != std::string::npos) ++seen[body->substr(at + 3)];
    }
    return seen;
  }
};

TEST_F(PollAlarmFaults, AStoppedPollLeavesEachAlarmInExactlyOnePlace) {
  plant_due_alarms(1000);
  auto poll = start_poll({"poll", "me", "--live"});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(poll->read_line(10s)) << "line " << i << ": " << poll->err();
  poll->signal(SIGTERM);
  (void)poll->read_rest(5s);
  ASSERT_EQ(poll->wait(10s), 0) << poll->err();

  auto seen = spooled();
  for (const auto& e : new_alarm_store::load_with_mtime(store()).entries) ++seen[e.message];
  EXPECT_EQ(seen.size(), 1000u);
  for (const auto& [message, count] : seen) EXPECT_EQ(count, 1) << message;
}

TEST_F(PollAlarmFaults, TenThousandDueAlarmsNeitherStallThePollNorNewAlarm) {
  plant_due_alarms(10000);
  auto poll = start_poll({"poll", "me", "--live"});
  const auto start = std::chrono::steady_clock::now();
  const auto added = vesk({"new-alarm", "me", "+1h", "--", "later"}, {}, 10s);
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "new-alarm waited for the firing poll";
  poll->signal(SIGTERM);
  const auto stopping = std::chrono::steady_clock::now();
  (void)poll->read_rest(5s);
  EXPECT_EQ(poll->wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s) << "SIGTERM waited for the firing";
  bool kept = false;
  for (const auto& e : new_alarm_store::load_with_mtime(store()).entries) kept = kept || e.message == "later";
  EXPECT_TRUE(kept) << "the new alarm survives the poll's rewrites";
}

TEST_F(PollAlarmFaults, APollWaitingForTheStoreLockStopsOnSigterm) {
  plant_due_alarms(1);
  const fs::path lock = fs::path(store().native() + ".lock");
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto poll = start_poll({"poll", "me", "--live"});
  std::this_thread::sleep_for(300ms);  // the poll is now waiting for the lock
  poll->signal(SIGTERM);
  EXPECT_EQ(poll->wait(3s), 0) << "the poll ignored SIGTERM while waiting for the lock";
  ::close(fd);
}

}  // namespace
}  // namespace vesk::test
