// A message whose `send` returned 0 reaches the agent exactly once, also when
// the poll's output is blocked, the poll is killed at a bad moment, or a
// second poll of the same perch runs beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <regex>
#include <set>

#include "common/fd.hpp"
#include "common/sqlite.hpp"
#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

// Unread output that fills a pipe of the default 64 KiB, less what a last
// write may still hold: a poll with this much unread is stuck in a write.
constexpr size_t kPipeFull = 56 * 1024;

class DeliverySafety : public PollE2E {
 protected:
  // Puts `count` rows "m<i> <padding>" into the perch's spool in one
  // transaction, as a long absence of the poll would leave them.
  void spool_rows(const std::string& id, int count, size_t padding = 60) {
    auto conn = spool::open(id, veskery());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->exec("BEGIN"));
    auto stmt = conn->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('bob', ?1, 1, 0, 0)");
    ASSERT_TRUE(stmt);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(stmt->bind(1, body(i, padding)));
      ASSERT_TRUE(stmt->step());
      ASSERT_TRUE(stmt->reset());
    }
    ASSERT_TRUE(conn->exec("COMMIT"));
  }

  static std::string body(int i, size_t padding) { return "m" + std::to_string(i) + " " + std::string(padding, 'x'); }

  // How often each message number appears in complete event lines.
  static void count_lines(const std::string& out, std::map<int, int>& seen) {
    static const std::regex line_re(R"(^<EVENT type="msg" from="bob">m(\d+) x*</EVENT>$)");
    size_t start = 0;
    for (size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::smatch m;
      const std::string line = out.substr(start, lf - start);
      if (std::regex_match(line, m, line_re)) ++seen[std::stoi(m[1])];
    }
  }
};

// The poll's output is a one-page pipe that nobody reads: the second line
// blocks the poll in its write. The sender of that message must not be told it
// was delivered before the line is out, so killing the poll then loses nothing.
TEST_F(DeliverySafety, AMessageIsAcknowledgedOnlyOnceItsLineIsWritten) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  const fs::path fifo = scratch.path() / "out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fd::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ASSERT_EQ(::fcntl(reader.get(), F_SETPIPE_SZ, 4096), 4096);
  Child stuck("/bin/sh", {"-c", std::string("exec '") + VESK_BINARY + "' poll inbox >'" + fifo.string() + "'"}, env,
              work);
  ASSERT_TRUE(eventually([&] { return registered_pid("inbox") == static_cast<uint32_t>(stuck.pid()); }));
  const size_t padding = 3000;  // one line fits the pipe, the second does not
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send("inbox", "bob", body(i, padding)).code, 0) << i;
  stuck.signal(SIGKILL);
  ASSERT_TRUE(stuck.wait(5s));
  std::string out(8192, '\0');
  const ssize_t n = ::read(reader.get(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::map<int, int> seen;
  count_lines(out, seen);
  ASSERT_EQ(seen[0], 1) << "the first line was written";

  auto next = vesk({"poll", "inbox", "--pulse-interval", "1"}, {}, 15s);
  count_lines(next.out, seen);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], 1) << "message " << i << " printed " << seen[i] << " times";
}

// While one poll of a perch is slow to print its backlog, a second poll of the
// same perch prints none of the rows the first one has taken.
TEST_F(DeliverySafety, TwoPollsOfOnePerchNeverPrintTheSameSpooledMessage) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  const int rows = 3000;
  spool_rows("inbox", rows);
  auto first = start_poll({"poll", "inbox", "--pulse-interval", "2"});
  // Its output pipe full, it is stuck in a write, holding the rows it took.
  ASSERT_TRUE(eventually([&] { return first->unread_output() >= kPipeFull; }, 30s));
  auto second = start_poll({"poll", "inbox", "--pulse-interval", "2"});
  ASSERT_TRUE(first->wait(20s));  // reading its pipe lets it go on
  ASSERT_TRUE(second->wait(20s));
  std::map<int, int> seen;
  count_lines(first->read_rest(1s), seen);
  count_lines(second->read_rest(1s), seen);
  int twice = 0;
  for (const auto& [n, times] : seen) twice += times > 1;
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(static_cast<int>(seen.size()), rows) << "every message printed";
}

// A poll killed in the middle of a long backlog marked what it printed batch
// by batch: the next poll prints at most one batch again, and nothing is lost.
TEST_F(DeliverySafety, AKilledDrainRepeatsAtMostOneBatch) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  const int rows = 3000;
  spool_rows("inbox", rows);
  auto first = start_poll({"poll", "inbox"});
  ASSERT_TRUE(eventually([&] { return first->unread_output() >= kPipeFull; }, 30s)) << "stuck in a write";
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait(5s));
  std::map<int, int> seen;
  count_lines(first->read_rest(1s), seen);
  ASSERT_GT(seen.size(), 100u) << "the first poll printed part of the backlog";

  auto next = vesk({"poll", "inbox", "--pulse-interval", "1"}, {}, 20s);
  count_lines(next.out, seen);
  int twice = 0;
  for (const auto& [n, times] : seen) twice += times > 1;
  EXPECT_LE(twice, 100) << "at most one batch is printed again";
  EXPECT_EQ(static_cast<int>(seen.size()), rows) << "every message printed";
}

}  // namespace
}  // namespace vesk::test
