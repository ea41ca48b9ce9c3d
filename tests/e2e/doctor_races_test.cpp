// doctor --fix next to live polls: a poll whose pid means nothing here (it
// runs in another pid namespace) keeps its registry row and `ready`, and a
// row is removed only while it is still the one judged dead.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "poll_fixture.hpp"
#include "road/registry.hpp"

namespace vesk::test {
namespace {

constexpr int64_t kDeadPid = 2147483646;  // above Linux's pid limit: never a live process

class DoctorRaces : public PollE2E {
 protected:
  bool ready(const std::string& id) const { return fs::exists(veskery() / id / "ready"); }
  std::optional<std::string> address(const std::string& id) const {
    return registry::lookup_address(id, veskery());
  }
};

TEST_F(DoctorRaces, AListenerThatAnswersIsAliveWhateverItsPid) {
  auto poll = start_poll({"poll", "far", "--setup"});
  // What a poll in another pid namespace looks like from here: its pid is
  // nobody, but its port answers.
  {
    auto conn = sqlite::Connection::open(veskery() / ".registry");
    ASSERT_TRUE(conn);
    const std::string sql = "UPDATE agents SET pid = " + std::to_string(kDeadPid) + " WHERE id = 'far'";
    ASSERT_TRUE(conn->exec(sql.c_str()));
  }
  auto rec = info("far");
  ASSERT_TRUE(rec);
  rec->pid = types::PidValue::Number(static_cast<uint32_t>(kDeadPid));
  write_text_file(info_path("far"), rec->to_json_text());
  const auto before = address("far");
  ASSERT_TRUE(before);

  const auto fix = vesk({"doctor", "--fix"});
  EXPECT_EQ(fix.out.find("'far'"), std::string::npos) << fix.out;
  EXPECT_EQ(address("far"), before) << "the row stays";
  EXPECT_TRUE(ready("far"));
  ASSERT_EQ(send("far", "me", "still reachable").code, 0);
  auto line = poll->read_line(5s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("still reachable"), std::string::npos);
}

TEST_F(DoctorRaces, APollInAnotherPidNamespaceKeepsItsRowAndReady) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  if (run("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "true"}, env).code != 0) {
    GTEST_SKIP() << "no new pid namespaces here";
  }
  // A high pid inside the namespace is nobody outside it.
  const std::string script = "echo 2999999 > /proc/sys/kernel/ns_last_pid 2>/dev/null; \"$0\" poll ns --setup & wait";
  Child ns("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c", script, VESK_BINARY},
           env, work);
  ASSERT_TRUE(eventually([&] { return address("ns").has_value() || !ns.running(); })) << ns.err();
  const auto pid = registered_pid("ns");
  ASSERT_TRUE(pid);
  if (process::is_process_alive(*pid)) GTEST_SKIP() << "the namespace's pid is also alive here";

  const auto fix = vesk({"doctor", "--fix"});
  EXPECT_TRUE(address("ns").has_value()) << fix.out;
  EXPECT_TRUE(ready("ns")) << fix.out;
  ns.signal(SIGKILL);
}

TEST_F(DoctorRaces, FixLoopsRacingPollRestartsLeaveEveryLivePollRegistered) {
  constexpr int kPolls = 6;
  std::atomic<bool> done{false};
  std::vector<std::thread> doctors;
  for (int d = 0; d < 2; ++d) {
    doctors.emplace_back([&] {
      while (!done) (void)run_vesk({"doctor", "--fix"}, env, {}, 10s, work);
    });
  }
  std::vector<std::unique_ptr<Child>> polls(kPolls);
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < kPolls; ++i) {
      if (polls[i]) {
        polls[i]->signal(SIGTERM);
        (void)polls[i]->wait(5s);
      }
      polls[i] = spawn({"poll", "p" + std::to_string(i), "--setup"});
    }
    std::this_thread::sleep_for(150ms);
  }
  // Let the last registrations land, then a few more doctor runs race them.
  for (int i = 0; i < kPolls; ++i) {
    const auto pid = static_cast<uint32_t>(polls[i]->pid());
    EXPECT_TRUE(eventually([&] { return registered_pid("p" + std::to_string(i)) == pid; }, 5s));
  }
  std::this_thread::sleep_for(500ms);
  done = true;
  for (auto& t : doctors) t.join();
  for (int i = 0; i < kPolls; ++i) {
    const std::string id = "p" + std::to_string(i);
    EXPECT_EQ(registered_pid(id), static_cast<uint32_t>(polls[i]->pid())) << id;
    EXPECT_TRUE(ready(id)) << id;
    polls[i]->signal(SIGTERM);
  }
}

}  // namespace
}  // namespace vesk::test
