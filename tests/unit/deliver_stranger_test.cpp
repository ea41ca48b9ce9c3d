// A registry row can outlive its listener: the port may since be bound by
// another user's program, whose pid happens to be alive. The sender must see
// that the listening socket is not its user's and spool instead of writing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "common/veskery.hpp"
#include "road/deliver.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"
#include "support/scoped_home.hpp"

namespace vesk::deliver {
namespace {

// A listener of uid 65534 in a child process: it reports its port, then how
// many bytes the first connection brought within a second.
class StrangerListener {
 public:
  // Forks the listener child, which reports back over a close-on-exec pipe. The child leaves
  // through _exit, so no destructors or test teardown copied from the parent run in it. The
  // constructor then blocks up to five seconds for the port line.
  StrangerListener() {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::_exit(serve(report[1]));
    }
    ::close(report[1]);
    report_.reset(report[0]);
    port_ = static_cast<uint16_t>(read_number(5000));
  }
  // Kills and reaps the child in whatever state it is in, so neither the listener nor a zombie
  // outlives the test.
  ~StrangerListener() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  // Reads the child's second line. The child writes it only after its first connection has been
  // quiet for a second, or after five seconds without one, so this call may wait up to five
  // seconds more.
  long bytes_received() { return read_number(5000); }

 private:
  // Runs in the child only. The group is dropped before the user, because after setuid the process
  // may no longer change its group. A zero port lets the kernel choose one, which getsockname
  // reads back. Each failing step returns its own exit code, 3 to 6.
  static int serve(int out) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    fd::UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(sock.get(), 8) != 0 ||
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return 4;
    }
    const std::string port = fmt::format("{}\n", ntohs(a.sin_port));
    if (::write(out, port.data(), port.size()) < 0) return 5;
    pollfd p{sock.get(), POLLIN, 0};
    long got = 0;
    // A connection that never comes within five seconds still gets a count reported, 0.
    if (::poll(&p, 1, 5000) == 1) {
      fd::UniqueFd conn(::accept(sock.get(), nullptr, nullptr));
      char buf[4096];
      // Counts bytes until the peer closes, a read fails, or a second passes with nothing to read.
      for (pollfd c{conn.get(), POLLIN, 0}; ::poll(&c, 1, 1000) == 1;) {
        const ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        got += n;
      }
    }
    const std::string count = fmt::format("{}\n", got);
    return ::write(out, count.data(), count.size()) < 0 ? 6 : 0;
  }

  // Collects one line byte by byte, waiting up to timeout_ms for each byte. A pipe that goes
  // silent or closes before the LF yields -1, and the text of a full line goes to std::stol.
  long read_number(int timeout_ms) {
    std::string text;
    char c;
    for (pollfd p{report_.get(), POLLIN, 0}; ::poll(&p, 1, timeout_ms) == 1 && ::read(report_.get(), &c, 1) == 1;) {
      if (c == '\n') return std::stol(text);
      text.push_back(c);
    }
    return -1;
  }

  pid_t pid_ = -1;
  fd::UniqueFd report_;
  uint16_t port_ = 0;
};

TEST(DeliverToStranger, AListeningSocketOfAnotherUserNeverGetsTheFrame) {
  // Switching to uid 65534 needs root, so without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::ScopedHome home;
  StrangerListener stranger;
  ASSERT_GT(stranger.port(), 0);
  const auto dir = veskery::veskery_dir();
  {
    // The row names bob at the stranger's port with the stranger's live pid, as a stale row would
    // after the real listener went away.
    auto conn = registry::open(dir);
    ASSERT_TRUE(conn);
    auto st = conn->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, std::string_view("bob")));
    ASSERT_TRUE(st->bind(2, fmt::format("127.0.0.1:{}", stranger.port())));
    ASSERT_TRUE(st->bind(3, static_cast<int64_t>(stranger.pid())));  // the reused pid is alive
    ASSERT_TRUE(st->step());
  }
  const auto outcome = deliver::deliver_via_tcp_or_spool("bob", "alice", "the secret");
  // The sender must spool rather than write, and the child's byte count shows whether even part of
  // a frame arrived.
  EXPECT_EQ(outcome.route, DeliveryOutcome::Route::Spooled);
  EXPECT_EQ(stranger.bytes_received(), 0) << "not one byte of the frame reaches the stranger";
  // The spool then holds the message exactly once, with its body intact.
  auto rows = spool::peek_all("bob", dir);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().body, "the secret");
}

}  // namespace
}  // namespace vesk::deliver
