/*
 * Runs PerchListener against real loopback connections under a temporary ZNA_HOME. Binding
 * registers the listener's address and pid, and take_acked returns at most one framed message
 * within a deadline. Frames it cannot read, or whose sender it cannot vouch for, yield nothing,
 * and the listener resets or drops their sender. Release marks the perch record busy and removes
 * the registry row unless the listener was disarmed, and either way it spools the frames still
 * queued. HandSender plays the sender and keeps its connection open, and wait_peer_end reports how
 * the listener ended it.
 */
#include "road/listener.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/loopback.hpp"
#include "common/protocol.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"
#include "support/loopback_client.hpp"
#include "support/scoped_env.hpp"
#include "support/take_frame.hpp"
#include "support/temp_dir.hpp"

namespace vesk::listener {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PeerEnd;

// Each test gets a fresh home directory exported as ZNA_HOME, so perch records, the registry and
// the spool all resolve inside it; env_ is declared after home_, so it is destroyed before the
// directory is.
class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() { env_.set("ZNA_HOME", home_.path().string()); }

  // Throws the bind error's message on failure, which fails the calling test; the default 500 ms
  // slice is what the registration test reads back.
  PerchListener bind_ok(std::string_view id, std::chrono::milliseconds timeout = 500ms) {
    auto l = PerchListener::bind(id, timeout);
    if (!l) throw std::runtime_error(l.error().message);
    return std::move(l).value();
  }

  // Writes raw record text, creating the perch directory first, so release and marking can be
  // tried on any content, invalid JSON included.
  void write_info(std::string_view id, std::string_view text) {
    std::filesystem::create_directories(veskery::perch_dir(id));
    std::ofstream(veskery::info_file(id)) << text;
  }

  // Gives the literal "<missing>" when the file cannot be read, so an absent record compares as an
  // ordinary string in the release cases.
  static std::string read_text(const std::filesystem::path& p) {
    auto r = veskery::read_file(p);
    return r ? *r : std::string("<missing>");
  }

  test::TempDir home_;
  test::ScopedEnv env_;
};

// A sender by hand: connects, writes one frame, and keeps the connection open
// until the listener ends it, as the real sender does.
struct HandSender {
  fd::UniqueFd conn;
  HandSender(uint16_t port, std::string_view payload) : conn(test::connect_loopback(port)) {
    EXPECT_TRUE(test::send_bytes(conn.get(), test::frame_bytes(payload)));
  }
  PeerEnd end(int timeout_ms = 3000) const { return test::wait_peer_end(conn.get(), timeout_ms); }
};

// The accept timeout is one slice of waiting and the deadline is the caller's; whichever comes
// first ends an empty wait. With a 10 s slice and a deadline 100 ms ahead, the wait ends near 100
// ms, far under 5 s. With a 150 ms slice and a deadline 60 s ahead, it ends after one slice, far
// under 20 s.
TEST_F(ListenerTest, AWaitWithoutSenderLastsAtMostOneSliceCappedByTheDeadline) {
  struct Case {
    std::chrono::milliseconds accept_timeout, deadline_offset, at_most;
  };
  // Each bound lies far below what the wrong end of the wait would take.
  const Case cases[] = {
      {10000ms, 100ms, 5000ms},  // the deadline ends the wait
      {10000ms, -50ms, 5000ms},  // a past deadline polls once and returns
      {150ms, 60s, 20000ms},     // one slice, however far the deadline
  };
  for (const auto& c : cases) {
    auto timed = bind_ok("timed", c.accept_timeout);
    const auto start = Clock::now();
    // No sender ever connects, so every case must come back empty.
    EXPECT_FALSE(vesk::test::take_acked(timed, start + c.deadline_offset).has_value());
    EXPECT_LT(Clock::now() - start, c.at_most) << c.accept_timeout.count() << "ms slice";
  }
}

TEST_F(ListenerTest, BindRegistersTheLoopbackAddressAndThisProcess) {
  auto l = bind_ok("reg");
  EXPECT_EQ(l.accept_timeout_ms(), 500u);
  const auto dir = veskery::veskery_dir();
  EXPECT_EQ(registry::lookup_address("reg", dir), fmt::format("127.0.0.1:{}", l.port()));
  EXPECT_EQ(registry::lookup_pid("reg", dir), static_cast<uint32_t>(::getpid()));
}

TEST_F(ListenerTest, ReceivesAFrameThatWaitedBeforeTheWaitEvenWithAPastDeadline) {
  auto l = bind_ok("early");
  // The leading __REPLY_TO__ line becomes the message's sender and is kept out of the body, and
  // the trailing newline is dropped.
  HandSender s(l.port(), "__REPLY_TO__:alice\nhello\n");
  // The frame is already queued when the wait begins, so a deadline a second in the past still
  // takes it.
  EXPECT_EQ(vesk::test::take_acked(l, Clock::now() - 1s), (protocol::Message{"alice", "hello"}));
  EXPECT_EQ(s.end(), PeerEnd::CleanClose) << "the sender is released once its frame is taken";
}

// Its socket is gone by the time of the check, and what the kernel keeps of it
// shows uid 0 whoever sent: taken, it would let any user deliver to root's perch.
TEST_F(ListenerTest, ASenderThatClosesRightAfterItsFrameCannotBeVouchedForAndIsRefused) {
  auto l = bind_ok("hasty");
  {
    auto conn = test::connect_loopback(l.port());
    ASSERT_TRUE(test::send_bytes(conn.get(), test::frame_bytes("bye\n")));
  }
  // The pause lets the client's close land before the listener accepts, so the socket is already
  // gone when its owner is looked up.
  std::this_thread::sleep_for(50ms);
  testing::internal::CaptureStderr();
  const auto got = vesk::test::take_acked(l, Clock::now() + 1s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, std::nullopt);
  // The refusal is reported on stderr, naming the perch, and no message is returned.
  EXPECT_EQ(err, "LISTENER-REFUSED: a connection to perch 'hasty' from an unknown user was closed unread\n");
}

TEST_F(ListenerTest, FramesItCannotReadYieldNoneResetTheSenderAndTheListenerGoesOn) {
  auto l = bind_ok("bad");
  // Overwrites the four-byte length prefix of an empty frame with an oversized length.
  const std::string too_large_header = test::frame_bytes("").replace(0, 4, std::string("\x01\x00\x00\x01", 4));
  const std::string cases[] = {
      too_large_header,                    // announces 16,777,217 bytes
      test::frame_bytes("caf\xFF\n"),      // not UTF-8
      std::string("\x00\x00", 2),          // cut short
  };
  for (const auto& bytes : cases) {
    auto conn = test::connect_loopback(l.port());
    ASSERT_TRUE(test::send_bytes(conn.get(), bytes));
    // Two bytes fall short of the length prefix; half-closing the write side makes the listener
    // meet end of input instead of waiting for more.
    if (bytes.size() == 2) ::shutdown(conn.get(), SHUT_WR);
    EXPECT_FALSE(vesk::test::take_acked(l, Clock::now() + 3s).has_value());
    // A reset tells a waiting sender that its frame was not taken, so it spools it.
    EXPECT_EQ(test::wait_peer_end(conn.get(), 3000), PeerEnd::Reset);
  }
  // After three refusals the same listener still takes a good frame; with no reply-to line,
  // from_id is empty.
  HandSender ok(l.port(), "next\n");
  EXPECT_EQ(vesk::test::take_acked(l, Clock::now() + 3s), (protocol::Message{"", "next"}));
}

TEST_F(ListenerTest, AFrameWhoseSenderGaveUpIsNotTakenTwice) {
  auto l = bind_ok("gaveup");
  auto conn = test::connect_loopback(l.port());
  ASSERT_TRUE(test::send_bytes(conn.get(), test::frame_bytes("late\n")));
  test::reset_connection(conn);  // the sender's budget ran out; it spooled the message
  // A later sender's frame is taken after it: the first frame taken is that one.
  HandSender next(l.port(), "next\n");
  // A single take may come back empty before any message is taken, so it is retried up to the
  // deadline. The check is that the first message taken is "next" and never the abandoned "late".
  std::optional<protocol::Message> taken;
  const auto deadline = Clock::now() + 10s;
  while (!taken && Clock::now() < deadline) taken = vesk::test::take_acked(l, deadline);
  EXPECT_EQ(taken, (protocol::Message{"", "next"}));
}

TEST_F(ListenerTest, ASilentPeerCannotHoldTheListener) {
  auto l = bind_ok("silent");
  auto conn = test::connect_loopback(l.port());
  const auto start = Clock::now();
  EXPECT_FALSE(vesk::test::take_acked(l, Clock::now() + 1s).has_value());
  const auto held = Clock::now() - start;
  // The silent connection is held past the 1 s deadline, at least 1500 ms, before the listener
  // drops it, and still for a bounded time.
  EXPECT_GE(held, 1500ms);
  EXPECT_LT(held, 15s) << "held for a bounded time";
}

TEST_F(ListenerTest, SilentPeersInTheBacklogCannotHoldAClosingListener) {
  std::vector<fd::UniqueFd> silent;
  auto start = Clock::now();
  {
    auto l = bind_ok("closing-silent");
    for (int i = 0; i < 3; ++i) silent.push_back(test::connect_loopback(l.port()));
    // Restarted after the three connects, so only the listener's destruction at the closing brace
    // is timed.
    start = Clock::now();
  }
  EXPECT_LT(Clock::now() - start, 15s) << "closed in a bounded time";
  // Each silent peer left in the backlog sees a reset, not a clean close.
  for (const auto& conn : silent) EXPECT_EQ(test::wait_peer_end(conn.get(), 1000), PeerEnd::Reset);
}

TEST_F(ListenerTest, ReleaseUnregistersAndMarksTheRecordBusyUnlessDisarmed) {
  const std::string info =
      R"({"vesk_id":"p","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":4242,)"
      R"("session_id":"sid","state":"live","extra":{"x":1},"parent_pid":7,"cwd":"/r","project_history":["a"]})";
  const std::string busy =
      R"({"vesk_id":"p","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":"BUSY",)"
      R"("session_id":"sid","state":"live","parent_pid":7,"cwd":"/r","project_history":["a"]})";
  struct Case {
    bool disarm;
    std::optional<std::string> info_before;
    std::string info_after;
    bool row_after;
  };
  const Case cases[] = {
      {false, info, busy, false},                   // known keys kept in order, unknown key dropped
      {true, info, info, true},                     // a handoff leaves both alone
      {false, std::nullopt, "<missing>", false},    // no record: nothing is created
      {false, std::string("{not json"), "{not json", false},
  };
  const auto dir = veskery::veskery_dir();
  for (const auto& c : cases) {
    // Each case starts with no perch directory, so a record exists only when the case writes one.
    std::filesystem::remove_all(veskery::perch_dir("p"));
    if (c.info_before) write_info("p", *c.info_before);
    {
      auto l = bind_ok("p");
      if (c.disarm) l.disarm();
    }
    // The listener was released at the closing brace above; the record is compared byte for byte
    // with the expected text.
    EXPECT_EQ(read_text(veskery::info_file("p")), c.info_after);
    EXPECT_EQ(registry::lookup_address("p", dir).has_value(), c.row_after);
    (void)registry::unregister("p", dir);
  }
}

TEST_F(ListenerTest, ReleaseKeepsTheRowOfANewerListenerForTheSameId) {
  const auto dir = veskery::veskery_dir();
  // Held in an optional so the older listener can be released while the newer one for the same id
  // is still bound.
  auto older = std::make_optional(bind_ok("same"));
  auto newer = bind_ok("same");
  older.reset();
  // The older release must leave the row alone, since the row now names the newer listener's port.
  EXPECT_EQ(registry::lookup_address("same", dir), fmt::format("127.0.0.1:{}", newer.port()));
}

TEST_F(ListenerTest, MarkingBusyReplacesTheFileInsteadOfRewritingItInPlace) {
  write_info("atomic", R"({"vesk_id":"atomic","started":"s","mode":"listen","pid":1,"session_id":"","state":"psyche"})");
  struct stat before {};
  ASSERT_EQ(::stat(veskery::info_file("atomic").c_str(), &before), 0);
  mark_info_busy(veskery::info_file("atomic"));
  struct stat after {};
  ASSERT_EQ(::stat(veskery::info_file("atomic").c_str(), &after), 0);
  // A new inode: a concurrent reader holds either the old whole file or the new one.
  EXPECT_NE(before.st_ino, after.st_ino);
  // Only pid changes, to the string "BUSY"; every other key keeps its value and its place.
  EXPECT_EQ(read_text(veskery::info_file("atomic")),
            R"({"vesk_id":"atomic","started":"s","mode":"listen","pid":"BUSY","session_id":"","state":"psyche"})");
}

// Another process marks a listener gone that died without its release: only
// while the record still names that listener, and with every key it does not
// know kept, the way the record's other writers keep them.
TEST_F(ListenerTest, MarkingAGoneListenerBusyTakesOnlyTheNamedPidAndKeepsEveryOtherKey) {
  const std::string head = R"({"vesk_id":"gone","started":"s","mode":"listen","pid":)";
  const std::string tail = R"(,"session_id":"sid","state":"listener","parent_pid":7,"parent_start_time":9,)"
                           R"("a_later_key":{"kept":[1,2]}})";
  struct Case {
    const char* name;
    std::string pid_before;
    uint32_t named;
    bool marked;
    std::string pid_after;
  } cases[] = {
      {"names the dead listener", "4242", 4242, true, R"("BUSY")"},
      {"a new poll took the perch over", "4343", 4242, false, "4343"},
      {"already marked", R"("BUSY")", 4242, false, R"("BUSY")"},
  };
  for (const auto& c : cases) {
    write_info("gone", head + c.pid_before + tail);
    // Marks only when the record's pid equals the named pid. A different pid, or one already
    // "BUSY", returns false and leaves the file byte for byte as it was. Unknown keys such as
    // a_later_key survive the rewrite.
    EXPECT_EQ(mark_info_busy_if_named("gone", c.named), c.marked) << c.name;
    EXPECT_EQ(read_text(veskery::info_file("gone")), head + c.pid_after + tail) << c.name;
  }
}

TEST_F(ListenerTest, ReleaseSpoolsTheFramesStillWaitingInTheBacklog) {
  for (const bool disarm : {false, true}) {
    const std::string id = disarm ? "handoff" : "closing";
    std::vector<HandSender> senders;
    {
      auto l = bind_ok(id);
      if (disarm) l.disarm();
      senders.emplace_back(l.port(), "__REPLY_TO__:alice\nfirst\n");
      senders.emplace_back(l.port(), "second line 1\nline 2\n");
      // The pause lets both frames reach the backlog before the release at the closing brace.
      std::this_thread::sleep_for(50ms);
    }
    // A clean close tells each sender that its frame was taken, here into the spool, whether or
    // not the listener was disarmed.
    for (const auto& s : senders) EXPECT_EQ(s.end(), PeerEnd::CleanClose);
    auto rows = spool::peek_all(id, veskery::veskery_dir());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u) << id;
    // Rows keep the order of arrival, the reply-to line parsed into from_id, and a multi-line body
    // without its final newline.
    EXPECT_EQ((*rows)[0].from_id, "alice");
    EXPECT_EQ((*rows)[0].body, "first");
    EXPECT_EQ((*rows)[1].from_id, "");
    EXPECT_EQ((*rows)[1].body, "second line 1\nline 2");
  }
}

TEST_F(ListenerTest, ALiveConnectionOfThisUserIsSeenAsOwnedByIt) {
  auto l = bind_ok("owner");
  auto conn = test::connect_loopback(l.port());
  sockaddr_in local{}, remote{};
  socklen_t len = sizeof local;
  // Both addresses come from the client's end: local is the client's own, and remote is the
  // listener's.
  ASSERT_EQ(::getsockname(conn.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  len = sizeof remote;
  ASSERT_EQ(::getpeername(conn.get(), reinterpret_cast<sockaddr*>(&remote), &len), 0);
  // Both owner lookups must map this live endpoint pair to the test process's effective uid.
  EXPECT_EQ(loopback::tcp_socket_owner(local, remote), ::geteuid());
  EXPECT_EQ(loopback::tcp_socket_owner_from_proc(local, remote), ::geteuid());
}

}  // namespace
}  // namespace vesk::listener
