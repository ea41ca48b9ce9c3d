// The message fabric end to end in one process tree: forked senders, a real
// listener on loopback TCP, the real registry and spool in a temporary home.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/protocol.hpp"
#include "common/veskery.hpp"
#include "road/deliver.hpp"
#include "road/listener.hpp"
#include "road/spool.hpp"
#include "support/loopback_client.hpp"
#include "support/scoped_env.hpp"
#include "support/take_frame.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using listener::PerchListener;
using Route = deliver::DeliveryOutcome::Route;

// Runs `body` in a child process whose exit status is its result.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A body that throws leaves 99 as the exit status; _exit skips the parent's static destructors
    // and does not flush the stdio buffers the child inherited.
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  // In the parent a failed fork returns -1, which reap treats as not ours and answers with -1.
  return pid;
}

// The child's exit status, or -1 when it had to be killed after the bound or
// is not ours to wait for (never started, or already reaped).
int reap(pid_t pid, std::chrono::milliseconds bound = 30s) {
  if (pid <= 0) return -1;
  const auto deadline = Clock::now() + bound;
  int status = 0;
  pid_t got = 0;
  // Polls with WNOHANG every 5ms instead of blocking, so a child that hangs can be killed once the
  // bound passes; a result of 0 means it is still running.
  while ((got = ::waitpid(pid, &status, WNOHANG)) != pid) {
    // EINTR retries; any other error, such as a child already reaped, ends the wait with -1.
    if (got < 0 && errno != EINTR) return -1;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A child ended by a signal gives -1, which no real exit status from 0 to 255 can match.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A non-blocking check that sets code only when the child was reaped; after a true result the pid
// must not be waited on again.
bool exited(pid_t pid, int& code) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return false;
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

class FabricTest : public ::testing::Test {
 protected:
  // Children forked later inherit this ZNA_HOME.
  FabricTest() { env_.set("ZNA_HOME", home_.path().string()); }

  PerchListener bind(std::string_view id) {
    auto l = PerchListener::bind(id, 100ms);
    if (!l) throw std::runtime_error(l.error().message);
    return std::move(l).value();
  }

  // Turns the route check into 0 or 1 so a spawned child can report it as its exit status.
  static int deliver_expecting(std::string_view target, std::string_view from, std::string_view body, Route want) {
    return deliver::deliver_via_tcp_or_spool(target, from, body).route == want ? 0 : 1;
  }

  test::TempDir home_;
  test::ScopedEnv env_;
};

TEST_F(FabricTest, AMessageToAPerchWithoutListenerIsSpooled) {
  // No listener is bound for "quiet", so the sender must report Spooled, and the spool must then
  // hold exactly this one message.
  const pid_t child = spawn([] { return deliver_expecting("quiet", "alice", "hello", Route::Spooled); });
  EXPECT_EQ(reap(child), 0);
  auto texts = spool::drain_all("quiet", veskery::veskery_dir());
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<protocol::Message>{{"alice", "hello"}}));
}

TEST_F(FabricTest, AListenerReceivesOverTcp) {
  auto l = bind("open");
  const pid_t child = spawn([] { return deliver_expecting("open", "alice", "hello", Route::Tcp); });
  std::optional<protocol::Message> got;
  // Each take is bounded by the same end, so the whole wait lasts at most 5s.
  for (const auto end = Clock::now() + 5s; !got && Clock::now() < end;) got = vesk::test::take_acked(l, end);
  EXPECT_EQ(got, (protocol::Message{"alice", "hello"}));
  EXPECT_EQ(reap(child), 0);
}

TEST_F(FabricTest, ABurstAcrossAListenerRestartArrivesExactlyOnce) {
  // Four senders of 50 give 200 messages; after 60 have been taken over TCP the listener is closed
  // and bound again, while every send must still report delivered.
  constexpr int SENDERS = 4, MESSAGES = 50, REOPEN_AFTER = 60;
  std::optional<PerchListener> l = bind("burst");
  std::vector<pid_t> children;
  for (int s = 0; s < SENDERS; ++s) {
    children.push_back(spawn([s] {
      for (int m = 0; m < MESSAGES; ++m) {
        if (!deliver::deliver_via_tcp_or_spool("burst", fmt::format("s{}", s), fmt::format("m{}-{}", s, m)).delivered()) {
          return 1;
        }
      }
      return 0;
    }));
  }
  // Messages from TCP and from the spool are counted under the same key, so a duplicate shows up
  // as a count of 2 and a loss as a missing key.
  std::map<std::pair<std::string, std::string>, int> seen;
  int over_tcp = 0;
  bool reopened = false;
  std::vector<int> codes;
  const auto give_up = Clock::now() + 60s;
  while (codes.size() < children.size() && Clock::now() < give_up) {
    // The 50ms slice keeps the exit checks below running between takes.
    if (auto got = vesk::test::take_acked(*l, Clock::now() + 50ms)) {
      ++seen[{got->from, got->body}];
      ++over_tcp;
    }
    if (!reopened && over_tcp >= REOPEN_AFTER) {
      l.reset();  // closes with senders likely waiting in its backlog
      l = bind("burst");
      reopened = true;
    }
    for (auto& pid : children) {
      int code = 0;
      // A reaped child's pid becomes -1, so neither this loop nor the reap after it waits on it
      // twice.
      if (pid > 0 && exited(pid, code)) {
        codes.push_back(code);
        pid = -1;
      }
    }
  }
  for (pid_t pid : children) {
    // Children still running after give_up are killed almost at once and recorded as -1.
    if (pid > 0) codes.push_back(reap(pid, 1ms));
  }
  l.reset();
  auto spooled = spool::drain_all("burst", veskery::veskery_dir());
  ASSERT_TRUE(spooled);
  for (const auto& msg : *spooled) ++seen[{msg.from, msg.body}];

  EXPECT_EQ(codes, std::vector<int>(SENDERS, 0));
  EXPECT_TRUE(reopened);
  EXPECT_GE(over_tcp, REOPEN_AFTER);
  // 200 distinct keys, each with a count of 1 below, prove that none was lost and none arrived
  // twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(SENDERS * MESSAGES));
  for (int s = 0; s < SENDERS; ++s) {
    for (int m = 0; m < MESSAGES; ++m) {
      EXPECT_EQ((seen[{fmt::format("s{}", s), fmt::format("m{}-{}", s, m)}]), 1) << s << "/" << m;
    }
  }
}

TEST_F(FabricTest, AConnectionFromAnotherUserIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto l = bind("guarded");
  const uint16_t port = l.port();
  const pid_t intruder = spawn([port] {
    // The child drops to gid and uid 65534, the id named in the expected refusal line; exit codes
    // 3, 4 and 5 show which step failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    fd::UniqueFd conn;
    const int failed = test::try_connect_loopback(port, conn);
    // The listener may reset the connection before the connect returns or the
    // frame is even written: the same refusal, seen earlier.
    if (failed == ECONNRESET) return 0;
    if (failed != 0) return 4;
    // A send that fails is the same refusal seen earlier, so it counts as success.
    if (!test::send_bytes(conn.get(), test::frame_bytes("__REPLY_TO__:mallory\nrm -rf\n"))) return 0;
    return test::wait_peer_end(conn.get(), 5000) == test::PeerEnd::Reset ? 0 : 5;
  });
  // The listener's refusal goes to stderr, which is captured so the line can be checked below.
  testing::internal::CaptureStderr();
  std::optional<protocol::Message> got;
  int intruder_code = -1;
  // Stops on a received message, on the 10s bound, or as soon as the intruder has exited.
  for (const auto end = Clock::now() + 10s; !got && Clock::now() < end && !exited(intruder, intruder_code);) {
    got = vesk::test::take_acked(l, end);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(got.has_value()) << got->body;
  // Only an intruder that was not reaped inside the loop is waited for here.
  if (intruder_code == -1) intruder_code = reap(intruder);
  EXPECT_EQ(intruder_code, 0) << "the intruder should see its connection reset";
  EXPECT_NE(err.find("LISTENER-REFUSED: a connection to perch 'guarded' from uid 65534 was closed unread"),
            std::string::npos)
      << err;

  // After the refusal the same listener must still take the owner's delivery over TCP.
  const pid_t owner = spawn([] { return deliver_expecting("guarded", "alice", "still open", Route::Tcp); });
  got.reset();
  for (const auto end = Clock::now() + 5s; !got && Clock::now() < end;) got = vesk::test::take_acked(l, end);
  EXPECT_EQ(got, (protocol::Message{"alice", "still open"}));
  EXPECT_EQ(reap(owner), 0);
}

}  // namespace
}  // namespace vesk
