// A flood of connections from another user is refused one by one, but
// reported at a bounded rate.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "road/listener.hpp"
#include "support/loopback_client.hpp"
#include "support/scoped_home.hpp"

namespace vesk::listener {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ListenerRefusalRate, AFloodOfRefusedConnectionsIsLoggedAtABoundedRate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::ScopedHome home;
  auto bound = PerchListener::bind("flooded", std::chrono::milliseconds(50));
  ASSERT_TRUE(bound) << bound.error().message;
  PerchListener& l = *bound;
  constexpr int FLOOD = 60;
  const uint16_t port = l.port();
  const pid_t intruder = ::fork();
  ASSERT_GE(intruder, 0);
  if (intruder == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    for (int i = 0; i < FLOOD; ++i) {
      fd::UniqueFd conn;
      const int failed = test::try_connect_loopback(port, conn);
      if (failed == ECONNRESET) continue;  // refused before the connect returned
      if (failed != 0) ::_exit(4);
      test::wait_peer_end(conn.get(), 2000);  // held until refused, so its owner is known
    }
    ::_exit(0);
  }
  testing::internal::CaptureStderr();
  int status = 0;
  const auto began = Clock::now();
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (::waitpid(intruder, &status, WNOHANG) == 0 && Clock::now() < give_up) {
    EXPECT_FALSE(l.recv_blocking_until(Clock::now() + std::chrono::milliseconds(50)));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto lines = std::count(err.begin(), err.end(), '\n');
  // One a second at most, for as many seconds as the flood lasted (on a
  // loaded machine, more of them); never one for each of the 60.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, std::min<int64_t>(seconds + 2, FLOOD / 2)) << err;
}

}  // namespace
}  // namespace vesk::listener
