#include "common/sock_diag.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "support/loopback_client.hpp"

namespace vesk::sock_diag {
namespace {

// Uses EXPECT rather than ASSERT because the function returns a value.
sockaddr_in own_address(int sock) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return a;
}

sockaddr_in peer_address(int sock) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return a;
}

// Builds the address in network byte order, with port 0 letting bind choose a port.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Throws if the socket cannot bind or listen, with a backlog of 8. The chosen port is read back
// with getsockname.
struct Listening {
  fd::UniqueFd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  Listening() {
    const sockaddr_in any_port = loopback(0);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) != 0 ||
        ::listen(sock.get(), 8) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(own_address(sock.get()).sin_port);
  }
  // Polls first, so a connection that never comes gives an empty descriptor after the timeout
  // instead of blocking.
  fd::UniqueFd accept_within(int timeout_ms) const {
    pollfd p{sock.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return fd::UniqueFd();
    return fd::UniqueFd(::accept4(sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// An error becomes a test failure and nullopt, so the caller's comparison fails as well.
std::optional<uid_t> found_uid(const sockaddr_in& local, const sockaddr_in& remote) {
  auto answer = tcp_socket_uid(local, remote);
  if (!answer) ADD_FAILURE() << answer.error().message;
  return answer ? *answer : std::nullopt;
}

// The same connection must be found whichever end is named as local.
TEST(SockDiag, FindsThisProcessAsOwnerOfBothEndsOfALoopbackConnection) {
  Listening l;
  auto client = test::connect_loopback(l.port);
  auto accepted = l.accept_within(3000);
  ASSERT_TRUE(accepted);
  // As the listener asks: the peer's own address, and ours as its destination.
  EXPECT_EQ(found_uid(peer_address(accepted.get()), own_address(accepted.get())), ::geteuid());
  EXPECT_EQ(found_uid(own_address(accepted.get()), peer_address(accepted.get())), ::geteuid());
}

TEST(SockDiag, ATupleOfNoConnectionIsNotFoundEvenWhereAListenerHoldsItsLocalPort) {
  Listening l;
  uint16_t closed_port = 0;
  {
    // The socket closes when this block ends, so its port is very likely bound by nothing in the
    // cases below.
    Listening gone;
    closed_port = gone.port;
  }
  struct Case {
    const char* what;
    sockaddr_in local, remote;
  };
  const Case cases[] = {
      {"nothing bound there", loopback(closed_port), loopback(l.port)},
      // The kernel would answer with the listening socket: not the asked connection.
      {"a listener on the local port", loopback(l.port), loopback(closed_port)},
  };
  for (const auto& c : cases) {
    auto answer = tcp_socket_uid(c.local, c.remote);
    ASSERT_TRUE(answer) << c.what << ": " << answer.error().message;
    EXPECT_EQ(*answer, std::nullopt) << c.what;
  }
}

TEST(SockDiag, TheRemainsOfAConnectionClosedByItsProgramHaveNoOwner) {
  Listening l;
  auto client = test::connect_loopback(l.port);
  auto accepted = l.accept_within(3000);
  ASSERT_TRUE(accepted);
  const sockaddr_in peer = peer_address(accepted.get()), ours = own_address(accepted.get());
  client.reset();
  ASSERT_EQ(test::wait_peer_end(accepted.get(), 3000), test::PeerEnd::CleanClose);
  // Until our end acknowledges the close, the socket lives on with its owner;
  // then the kernel keeps only a time-wait entry, which shows uid 0 whoever sent.
  std::optional<uid_t> owner = ::geteuid();
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       owner && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto answer = tcp_socket_uid(peer, ours);
    ASSERT_TRUE(answer) << answer.error().message;
    owner = *answer;
  }
  EXPECT_EQ(owner, std::nullopt);
}

// Needs root: a child drops to uid and gid 65534 and connects, and the parent reads the owner of
// the peer's end. The child exits with 3 if it cannot switch user, 5 if the connect throws, and 4
// if the parent's end is still open after 5 s.
TEST(SockDiag, AConnectionOfAnotherUserIsReportedWithThatUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Listening l;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    try {
      auto conn = test::connect_loopback(l.port);
      // Holds the connection until the parent has looked and closed its end.
      ::_exit(test::wait_peer_end(conn.get(), 5000) == test::PeerEnd::StillOpen ? 4 : 0);
    } catch (...) {
      ::_exit(5);
    }
  }
  std::optional<uid_t> owner;
  {
    auto accepted = l.accept_within(5000);
    // The accepted socket closes when this block ends, which ends the child's wait before waitpid.
    if (accepted) owner = found_uid(peer_address(accepted.get()), own_address(accepted.get()));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(owner, 65534u);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vesk::sock_diag
