// A poll with many due alarms: each alarm ends up in exactly one place (the
// spool or the store) whenever the poll is stopped, firing never stalls the
// poll or new-alarm, and a poll waiting for the store's lock still stops.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <string>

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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "new-alarm waited for the firing poll";
  poll->signal(SIGTERM);
  const auto stopping = std::chrono::steady_clock::now();
  (void)poll->read_rest(5s);
  EXPECT_EQ(poll->wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s) << "SIGTERM waited for the firing";
  bool kept = false;
  for (const auto& e : new_alarm_store::load_with_mtime(store()).entries) kept = kept || e.message == "later";
  EXPECT_TRUE(kept) << "the new alarm survives the poll's rewrites";
}

TEST_F(PollAlarmFaults, ADamagedStoreIsSetAsideWithItsBytesAndThePollSaysSoOnce) {
  // Two alarms and one stray byte: unreadable as a whole, never written over.
  const std::string damaged = R"([{"epoch": 4102444800, "message": "one"}, {"epoch": 4102444800, "message": "two"}]x)";
  fs::create_directories(store().parent_path());
  write_text_file(store(), damaged);
  auto poll = start_poll({"poll", "me", "--live"});
  const auto added = vesk({"new-alarm", "me", "+0m", "--", "the new one"}, {}, 10s);
  ASSERT_EQ(added.code, 0) << added.err;
  // A message sent after both bounds what the poll prints about them.
  std::vector<std::string> lines;
  bool fired = false;
  while (!fired) {
    auto line = poll->read_line(15s);
    ASSERT_TRUE(line) << poll->err();
    lines.push_back(*line);
    fired = line->find("the new one") != std::string::npos;
  }
  ASSERT_EQ(send("me", "you", "after both").code, 0);
  for (;;) {
    auto line = poll->read_line(15s);
    ASSERT_TRUE(line) << poll->err();
    if (line->find("after both") != std::string::npos) break;
    lines.push_back(*line);
  }
  const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("ALARM STORE SET ASIDE") != std::string::npos;
  });
  EXPECT_EQ(said, 1) << ::testing::PrintToString(lines);

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(store().parent_path())) {
    if (entry.path().filename().native().starts_with("me.json.unreadable-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text_file(aside[0]), damaged) << "its bytes, unchanged";
  for (const auto& l : lines) {
    if (l.find("ALARM STORE SET ASIDE") != std::string::npos) EXPECT_NE(l.find(aside[0].filename().native()), std::string::npos) << l;
  }
  poll->signal(SIGTERM);
  EXPECT_EQ(poll->wait(10s), 0);
}

TEST_F(PollAlarmFaults, APollWaitingForTheStoreLockStopsOnSigterm) {
  plant_due_alarms(1);
  const fs::path lock = fs::path(store().native() + ".lock");
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto poll = start_poll({"poll", "me", "--live"});
  // The signal must end the wait itself, so it comes once the kernel lists
  // the poll as the lock's waiter ("->"): one that lands just before the
  // wait begins is seen only when the lock is free, never here.
  const auto waits_for_lock = [&] {
    std::ifstream locks("/proc/locks");
    const std::string pid = " " + std::to_string(poll->pid()) + " ";
    for (std::string line; std::getline(locks, line);) {
      if (line.find(" -> ") != std::string::npos && line.find(pid) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(waits_for_lock, 10s)) << poll->err();
  poll->signal(SIGTERM);
  EXPECT_EQ(poll->wait(3s), 0) << "the poll ignored SIGTERM while waiting for the lock";
  ::close(fd);
}

}  // namespace
}  // namespace vesk::test
