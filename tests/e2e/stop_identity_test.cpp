// `stop` ends a perch's recorded process only when it is that perch's own
// process: this user's, this executable, and the perch id among its arguments.
// Pids are reused quickly, so a recorded number alone proves nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "poll_fixture.hpp"
#include "support/perch_files.hpp"

namespace vesk::test {
namespace {

class StopIdentity : public PollE2E {
 protected:
  // The perch's record names `pid` as its listener, as a record left by a dead
  // poll does once the number has been handed to another process.
  void record_pid(const std::string& id, pid_t pid) {
    write_perch(home, id, record_json(id, std::to_string(pid)));
  }

  static bool exec_done(pid_t pid, const std::string& word) {
    return read_text_file("/proc/" + std::to_string(pid) + "/cmdline").find(word) != std::string::npos;
  }
};

TEST_F(StopIdentity, AReusedPidHeldByAnotherPerchsPollIsSpared) {
  auto alpha = start_poll({"poll", "alpha"});
  record_pid("beta", alpha->pid());
  const auto r = vesk({"stop", "beta"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("left pid " + std::to_string(alpha->pid()) + " running"), std::string::npos) << r.out;
  EXPECT_TRUE(prints_a_later_message(*alpha, "alpha")) << "alpha's poll must live on";

  const auto own = vesk({"stop", "alpha"});
  EXPECT_EQ(own.code, 0) << own.err;
  EXPECT_TRUE(alpha->wait(5s)) << "the perch's own poll is ended";
}

// Root's `stop` must not end another user's poll of a perch of the same name.
TEST_F(StopIdentity, AnotherUsersPollIsSparedByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string tmpl = (fs::temp_directory_path() / "vesk-other-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path other_home = tmpl;
  ASSERT_EQ(::chown(other_home.c_str(), 65534, 65534), 0);
  ChildEnv other = home_env(other_home / "home");
  const std::vector<std::string> as_other{"--reuid=65534", "--regid=65534", "--clear-groups", VESK_BINARY};
  auto poll_args = as_other;
  poll_args.insert(poll_args.end(), {"poll", "beta"});
  Child stranger("setpriv", poll_args, other);
  ASSERT_TRUE(eventually([&] { return exec_done(stranger.pid(), "poll"); })) << stranger.err();
  record_pid("beta", stranger.pid());
  const auto r = vesk({"stop", "beta"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Printed after the stop: no signal of the stop's ended that poll.
  auto send_args = as_other;
  send_args.insert(send_args.end(), {"send", "beta", "you"});
  EXPECT_EQ(run("setpriv", send_args, other, "a later message").code, 0);
  const auto line = stranger.read_line(10s);
  EXPECT_TRUE(line && line->find("a later message") != std::string::npos)
      << "another user's process is never ours to end: " << stranger.err();
  stranger.signal(SIGKILL);
  stranger.wait(5s);
  std::error_code ec;
  fs::remove_all(other_home, ec);
}

}  // namespace
}  // namespace vesk::test
