/*
 * Tests deliver_via_tcp_or_spool, which sends a message over TCP only to a registered, live,
 * loopback listener that takes the frame, and otherwise puts it in the recipient's spool. The
 * DeliverTest fixture gives each test its own ZNA_HOME, writes registry rows directly with put_row
 * and reads results back with spooled. RawListener is a socket nobody accepts on, so a test can
 * tell afterwards whether delivery ever tried to connect. Further tests cover the size and UTF-8
 * bounds of frame_is_readable, a listener that never answers, and a spool write that fails.
 */
#include "road/deliver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/loopback.hpp"
#include "common/veskery.hpp"
#include "road/listener.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"
#include "support/scoped_env.hpp"
#include "support/take_frame.hpp"
#include "support/temp_dir.hpp"
#include "support/child.hpp"

namespace vesk::deliver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Route = DeliveryOutcome::Route;

// A listening socket that nobody accepts from: a connection to it shows up as
// readiness, so a test sees whether delivery ever tried to connect.
struct RawListener {
  fd::UniqueFd sock;
  uint16_t port = 0;
  // Listens on loopback with a backlog of 8 and keeps the port in host order. A failure throws,
  // which fails the test that built the listener.
  RawListener() {
    auto l = loopback::listen_on_loopback(8);
    if (!l) throw std::runtime_error(l.error().message);
    sock = std::move(l->socket);
    port = ntohs(l->address.sin_port);
  }
  // Polls with a deadline of now, so the answer comes at once: a connection waiting in the backlog
  // makes the socket readable.
  bool was_contacted() const { return loopback::wait_until(sock.get(), POLLIN, loopback::Clock::now()) > 0; }
};

// Returns a port that was listened on moments ago and is closed once gone is destroyed, so
// connecting to it is refused.
uint16_t closed_port() {
  RawListener gone;
  return gone.port;  // closes here; nothing listens there any more
}

// The pid from test::reaped_pid, put in rows whose process must count as dead.
uint32_t dead_pid() { return static_cast<uint32_t>(test::reaped_pid()); }

class DeliverTest : public ::testing::Test {
 protected:
  // home_ is declared before env_, so the temporary directory exists before ZNA_HOME points at it
  // and is destroyed only after env_.
  DeliverTest() { env_.set("ZNA_HOME", home_.path().string()); }

  std::filesystem::path dir() const { return veskery::veskery_dir(); }

  // Writes a registry row directly, replacing any earlier row with the same id. A failed ASSERT
  // here returns only from this helper.
  void put_row(std::string_view id, std::string_view address, int64_t pid) {
    auto conn = registry::open(dir());
    ASSERT_TRUE(conn);
    auto st = conn->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, id));
    ASSERT_TRUE(st->bind(2, address));
    ASSERT_TRUE(st->bind(3, pid));
    ASSERT_TRUE(st->step());
  }

  // A perch directory that does not exist means nothing was spooled, so the helper returns empty
  // without calling peek_all. A failed peek is recorded as a test failure and also yields empty.
  std::vector<spool::SpoolRow> spooled(std::string_view id) {
    if (!std::filesystem::exists(veskery::perch_dir(id))) return {};
    auto rows = spool::peek_all(id, dir());
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<spool::SpoolRow>{};
  }

  // Binds a perch listener for id with a 500 ms setting. An error throws, and on success the
  // listener is moved out of the result.
  listener::PerchListener bind_listener(std::string_view id) {
    auto l = listener::PerchListener::bind(id, 500ms);
    if (!l) throw std::runtime_error(l.error().message);
    return std::move(l).value();
  }

  test::TempDir home_;
  test::ScopedEnv env_;
};

TEST_F(DeliverTest, WithoutAListenerThatTakesTheFrameTheMessageIsSpooled) {
  enum class Row { None, Unparsable, DeadAndClosed, AliveAndClosed, DeadOnOtherListener, NotLoopback, BadBody,
                   PidZero, PidNegative, PidHuge };
  struct Case {
    const char* name;
    Row row;
    // Says whether the registry row is still there after the attempt. Rows with a dead or
    // out-of-range pid are removed, while rows of a live process stay even when they are unusable.
    bool row_stays;
  };
  const Case cases[] = {
      {"no row", Row::None, false},
      {"address that does not parse", Row::Unparsable, true},
      {"listener gone, process dead", Row::DeadAndClosed, false},
      {"port refuses, process alive", Row::AliveAndClosed, true},
      // a dead listener's port may since belong to another perch's listener
      {"process dead, port taken by another listener", Row::DeadOnOtherListener, false},
      {"address not on loopback", Row::NotLoopback, true},
      {"body no listener could read", Row::BadBody, true},
      // only a damaged or forged row holds a pid outside 1..INT32_MAX: a dead listener
      {"pid 0", Row::PidZero, false},
      {"negative pid", Row::PidNegative, false},
      {"pid beyond INT32_MAX", Row::PidHuge, false},
  };
  const auto self = static_cast<uint32_t>(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own id, t0 to t9 in the enum's order, so rows and spools left by earlier
    // cases never meet later ones.
    const std::string target = fmt::format("t{}", static_cast<int>(c.row));
    // A fresh listener for each case. Several rows point at it, and it must never be contacted.
    RawListener other;
    std::string body = "hello";
    switch (c.row) {
      case Row::None: break;
      case Row::Unparsable: put_row(target, "not-an-address", self); break;
      case Row::DeadAndClosed: put_row(target, fmt::format("127.0.0.1:{}", closed_port()), dead_pid()); break;
      case Row::AliveAndClosed: put_row(target, fmt::format("127.0.0.1:{}", closed_port()), self); break;
      case Row::DeadOnOtherListener: put_row(target, fmt::format("127.0.0.1:{}", other.port), dead_pid()); break;
      case Row::NotLoopback: put_row(target, fmt::format("0.0.0.0:{}", other.port), self); break;
      case Row::PidZero: put_row(target, fmt::format("127.0.0.1:{}", other.port), 0); break;
      case Row::PidNegative: put_row(target, fmt::format("127.0.0.1:{}", other.port), -1); break;
      // 1 << 32 lies one past the uint32 range, far beyond INT32_MAX.
      case Row::PidHuge: put_row(target, fmt::format("127.0.0.1:{}", other.port), int64_t{1} << 32); break;
      case Row::BadBody:
        put_row(target, fmt::format("127.0.0.1:{}", other.port), self);
        // The row is usable, but frame_is_readable refuses this body, so no frame is sent and the
        // row stays.
        body = "caf\xFF";
        break;
    }
    const auto start = Clock::now();
    const auto out = deliver::deliver_via_tcp_or_spool(target, "alice", body);
    // Every fallback to the spool must be settled within 1.5 seconds.
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(out.route, Route::Spooled);
    EXPECT_FALSE(other.was_contacted());
    EXPECT_EQ(registry::lookup_address(target, dir()).has_value(), c.row_stays);
    const auto rows = spooled(target);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "alice");
    EXPECT_EQ(rows[0].body, body);
    // Spooling also leaves the perch's has-messages marker file.
    EXPECT_TRUE(std::filesystem::exists(veskery::has_messages_file_in(veskery::perch_dir(target))));
  }
}

TEST_F(DeliverTest, ALiveListenerReceivesTheFrameAndTheSpoolIsUntouched) {
  struct Case {
    std::string from, body;
    protocol::Message received;
  };
  // Markup and entities pass through unchanged, as do an empty sender and a CRLF inside the body.
  const std::string envelope = R"(<EVENT type="commune" from="x">a &amp; b<br>c</EVENT>)";
  const Case cases[] = {
      {"alice", "hello", {"alice", "hello"}},
      {"", "hello", {"", "hello"}},
      {"", envelope, {"", envelope}},
      {"bob", "two\r\nlines", {"bob", "two\r\nlines"}},
  };
  auto l = bind_listener("live");
  for (const auto& c : cases) {
    // The sender runs on another thread, because delivery blocks until the listener side answers.
    // Meanwhile the main thread takes the frame within three seconds.
    auto sent = std::async(std::launch::async, [&] { return deliver::deliver_via_tcp_or_spool("live", c.from, c.body); });
    EXPECT_EQ(vesk::test::take_acked(l, Clock::now() + 3s), c.received);
    EXPECT_EQ(sent.get().route, Route::Tcp);
  }
  // None of the cases leaves anything in the spool.
  EXPECT_TRUE(spooled("live").empty());
}

TEST_F(DeliverTest, ADeliveryToANewIdCreatesItsPerchAndSpool) {
  // An anonymous delivery to an id with no perch yet creates the perch and spools the message with
  // an empty sender.
  deliver::deliver_body_anonymous("newcomer", "hello");
  const auto rows = spooled("newcomer");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_TRUE(std::filesystem::exists(veskery::spool_file_in(veskery::perch_dir("newcomer"))));
}

TEST_F(DeliverTest, AFrameLargerThanAListenerReadsIsSpooled) {
  RawListener l;
  put_row("big", fmt::format("127.0.0.1:{}", l.port), static_cast<uint32_t>(::getpid()));
  const std::string body(16 * 1024 * 1024, 'x');  // with its LF one byte over the bound
  // A worked bound: an empty sender with a 16 MiB body is refused, one byte less fits, and a
  // one-byte sender then pushes it over again.
  EXPECT_FALSE(deliver::frame_is_readable("", body));
  EXPECT_TRUE(deliver::frame_is_readable("", body.substr(1)));
  EXPECT_FALSE(deliver::frame_is_readable("a", body.substr(1))) << "the sender line counts too";
  // An unreadable frame is spooled without any connection, even though the row's pid is alive.
  EXPECT_EQ(deliver::deliver_via_tcp_or_spool("big", "", body).route, Route::Spooled);
  EXPECT_FALSE(l.was_contacted());
  EXPECT_EQ(spooled("big").size(), 1u);
}

TEST(FrameReadable, OnlyUtf8SenderAndBodyMakeAReadableFrame) {
  struct Case {
    const char* from;
    const char* body;
    bool readable;
  };
  const Case cases[] = {
      {"alice", "\xC3\xA9t\xC3\xA9", true},
      {"", "\xC3", false},
      {"\xC3", "x", false},
      // A character split across the sender line and the body is no character.
      {"\xC3", "\xA9", false},
  };
  // Both sender and body must be valid UTF-8, each on its own.
  for (const auto& c : cases) EXPECT_EQ(deliver::frame_is_readable(c.from, c.body), c.readable) << c.from << c.body;
}

TEST_F(DeliverTest, AListenerThatNeverClosesTheConnectionLeavesTheMessageToTheSpool) {
  RawListener l;  // the connection is queued, the frame buffered, but nobody takes it
  put_row("stuck", fmt::format("127.0.0.1:{}", l.port), static_cast<uint32_t>(::getpid()));
  const auto start = Clock::now();
  EXPECT_EQ(deliver::deliver_via_tcp_or_spool("stuck", "alice", "hello").route, Route::Spooled);
  const auto took = Clock::now() - start;
  // At least 1.9 seconds pass before the sender gives up on the unanswered connection.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s) << "the sender's budget, not a wait without end";
  EXPECT_EQ(spooled("stuck").size(), 1u);
}

TEST_F(DeliverTest, AFailedSpoolWriteIsReportedAndDeliverBodySwallowsIt) {
  // The id "bad/id" cannot be spooled, so the failure comes back as Route::Failed with a message.
  // deliver_body meets the same failure and must not throw.
  const auto out = deliver::deliver_via_tcp_or_spool("bad/id", "alice", "hello");
  EXPECT_EQ(out.route, Route::Failed);
  EXPECT_FALSE(out.error.message.empty());
  EXPECT_NO_THROW(deliver::deliver_body("bad/id", "alice", "hello"));
}

}  // namespace
}  // namespace vesk::deliver
