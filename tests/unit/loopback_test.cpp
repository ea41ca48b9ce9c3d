#include "common/loopback.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "support/loopback_client.hpp"

namespace vesk::loopback {
namespace {

// A failed getsockname is recorded as a test failure, but the zeroed address is still returned.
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

// The port is given in host order and converted with htons, and INADDR_LOOPBACK supplies
// 127.0.0.1.
sockaddr_in loopback_at(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

struct Listening {
  fd::UniqueFd sock;
  uint16_t port = 0;
  Listening() {
    auto l = listen_on_loopback(8);
    // A constructor cannot return the error, so it throws, and gtest reports the exception as a
    // failure of the test.
    if (!l) throw std::runtime_error(l.error().message);
    sock = std::move(l->socket);
    // The port is kept in host order, ready for connect_loopback and loopback_at.
    port = ntohs(l->address.sin_port);
  }
  fd::UniqueFd accept_within(int timeout_ms) const {
    // On a timeout or a poll error, an empty UniqueFd is returned, so callers' ASSERT_TRUE fails
    // instead of blocking in accept4.
    if (wait_until(sock.get(), POLLIN, Clock::now() + std::chrono::milliseconds(timeout_ms)) <= 0) return {};
    return fd::UniqueFd(::accept4(sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// A lookup error becomes a recorded failure and nullopt, so the uid comparison that follows fails
// visibly too.
std::optional<uid_t> found_uid(const sockaddr_in& local, const sockaddr_in& remote) {
  auto answer = tcp_socket_uid(local, remote);
  if (!answer) ADD_FAILURE() << answer.error().message;
  return answer ? *answer : std::nullopt;
}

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
    Listening gone;
    closed_port = gone.port;
  }
  struct Case {
    const char* what;
    sockaddr_in local, remote;
  };
  const Case cases[] = {
      {"nothing bound there", loopback_at(closed_port), loopback_at(l.port)},
      // The kernel would answer with the listening socket: not the asked connection.
      {"a listener on the local port", loopback_at(l.port), loopback_at(closed_port)},
  };
  for (const auto& c : cases) {
    // A lookup that matches no connection succeeds with nullopt rather than returning an error.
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
  // Closing the client sends a clean close, which the accepted end sees before the polling starts.
  client.reset();
  ASSERT_EQ(test::wait_peer_end(accepted.get(), 3000), test::PeerEnd::CleanClose);
  // Until our end acknowledges the close, the socket lives on with its owner;
  // then the kernel keeps only a time-wait entry, which shows uid 0 whoever sent.
  std::optional<uid_t> owner = ::geteuid();
  // Polls every 10 ms for up to 2 s until the answer turns to nullopt. owner starts as this uid so
  // that the loop body runs at least once.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       owner && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto answer = tcp_socket_uid(peer, ours);
    ASSERT_TRUE(answer) << answer.error().message;
    owner = *answer;
  }
  EXPECT_EQ(owner, std::nullopt);
}

TEST(SockDiag, AConnectionOfAnotherUserIsReportedWithThatUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Listening l;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops to gid and uid 65534 before connecting. Exit codes 3, 4 and 5 mark a failed
    // drop, a connection still open when the wait ends, and a throw.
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
    // The accepted socket closes at the end of this block, which is the end the child is waiting
    // for.
    auto accepted = l.accept_within(5000);
    if (accepted) owner = found_uid(peer_address(accepted.get()), own_address(accepted.get()));
  }
  int status = 0;
  // The child is reaped only after the parent's end is closed; otherwise it would wait out its 5
  // s.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(owner, 65534u);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(LoopbackClose, ThePeerSeesAResetUnlessTheCloseIsClean) {
  struct Case {
    const char* what;
    void (*close)(fd::UniqueFd&);
    test::PeerEnd seen;
  };
  // close_with_reset alone, and reset_on_close followed by a plain close, both reset the peer.
  // close_cleanly after reset_on_close still gives a clean close.
  const Case cases[] = {
      {"close_with_reset", close_with_reset, test::PeerEnd::Reset},
      {"reset_on_close, then any close",
       [](fd::UniqueFd& c) {
         reset_on_close(c.get());
         c.reset();
       },
       test::PeerEnd::Reset},
      {"reset_on_close, then close_cleanly",
       [](fd::UniqueFd& c) {
         reset_on_close(c.get());
         close_cleanly(c);
       },
       test::PeerEnd::CleanClose},
  };
  for (const auto& c : cases) {
    Listening l;
    auto client = test::connect_loopback(l.port);
    auto accepted = l.accept_within(3000);
    ASSERT_TRUE(accepted) << c.what;
    c.close(accepted);
    EXPECT_EQ(test::wait_peer_end(client.get(), 3000), c.seen) << c.what;
  }
}

TEST(LoopbackWait, ASignalEndsOnlyAWaitThatSaysSo) {
  using namespace std::chrono_literals;
  // As a poll's stop handlers are: without SA_RESTART.
  struct sigaction sa {}, old {};
  // The handler is empty, and the zeroed sa_flags leave SA_RESTART out, so a signal interrupts
  // poll with EINTR.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  const Listening l;  // nobody connects: never ready
  for (const OnSignal on_signal : {OnSignal::EndWait, OnSignal::KeepWaiting}) {
    // Signals keep coming through the wait, so one is sure to land in it.
    std::atomic<bool> waiting{true};
    // pthread_kill aims each signal at the waiting thread, not at whichever thread the process
    // would pick.
    std::thread poke([&waiting, waiter = ::pthread_self()] {
      while (waiting) {
        std::this_thread::sleep_for(20ms);
        ::pthread_kill(waiter, SIGUSR1);
      }
    });
    // A wait the signal ends has a deadline far enough that a loaded machine
    // never reaches it first.
    const auto start = Clock::now();
    const auto deadline = start + (on_signal == OnSignal::EndWait ? 30s : 1s);
    // Both the wait ended by a signal and the wait that reaches its deadline report 0, meaning
    // nothing was ready.
    const int seen = wait_until(l.sock.get(), POLLIN, deadline, on_signal);
    const auto took = Clock::now() - start;
    waiting = false;
    poke.join();
    EXPECT_EQ(seen, 0);
    if (on_signal == OnSignal::EndWait) {
      // Only an early return, well before the 30 s deadline, shows that the signal ended the wait.
      EXPECT_LT(took, 15s);
    } else {
      EXPECT_GE(took, 990ms) << "the deadline, not the signal, ends the wait";
    }
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(TcpSocketOwner, FindsTheUidOfTheSocketWithThoseEndpoints) {
  auto addr = [](const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
  };
  // A table in the /proc/net/tcp layout: a header, then one row per socket with hex local and
  // remote endpoints, a state and a uid column.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 2 1\n"
      "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n"
      "   3: 0100007F:C351 0100007F:1F90 05 00000000:00000000 03:0000176E 00000000     0        0 0 3\n";
  const auto listener_end = addr("127.0.0.1", 8080), peer_end = addr("127.0.0.1", 50000);
  // A row must match both endpoints in the order asked. Swapping them picks the row for the other
  // end, with its own uid.
  EXPECT_EQ(tcp_socket_owner_in(table, peer_end, listener_end), 65534u);
  EXPECT_EQ(tcp_socket_owner_in(table, listener_end, peer_end), 1000u);
  // An address or a port that no row holds gives nullopt; so does a row whose uid column reads 0.
  EXPECT_EQ(tcp_socket_owner_in(table, addr("127.0.0.2", 50000), listener_end), std::nullopt);
  EXPECT_EQ(tcp_socket_owner_in(table, addr("127.0.0.1", 50001), listener_end), std::nullopt)
      << "a time-wait entry shows uid 0 but has no owner";
}

}  // namespace
}  // namespace vesk::loopback
