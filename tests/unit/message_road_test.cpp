// One message must give the same event line whether it travelled as a frame
// or waited in the spool, including the bodies that look like a sender line.
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "common/protocol.hpp"
#include "common/veskery.hpp"
#include "hooks/handout.hpp"
#include "road/envelope.hpp"
#include "road/spool.hpp"
#include "road/spool_holds.hpp"
#include "road/spool_take.hpp"
#include "support/scoped_home.hpp"

namespace vesk {
namespace {

std::string frame_road(const std::string& from, const std::string& body) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  const fd::UniqueFd reader(fds[0]);
  const fd::UniqueFd writer(fds[1]);
  if (!protocol::write_frame(writer.get(), from, body)) throw std::runtime_error("write_frame");
  auto got = protocol::read_frame(reader.get());
  if (!got) throw std::runtime_error(got.error().message);
  return envelope::render_event_line("p", *got);
}

TEST(MessageRoad, FrameAndSpoolRenderAlike) {
  struct Case {
    std::string from, body, line;
  };
  // An anonymous body that begins with a sender line reads as that sender's on
  // the wire (the frame cannot tell them apart); the spool reads it the same.
  const Case cases[] = {
      {"alice", "hello", "<EVENT type=\"msg\" from=\"alice\">hello</EVENT>"},
      {"", "hello\n", "<EVENT type=\"msg\" from=\"\">hello<br></EVENT>"},
      {"", "__REPLY_TO__:mallory\nx", "<EVENT type=\"msg\" from=\"mallory\">x</EVENT>"},
      {"", "__REPLY_TO__:mallory", "<EVENT type=\"msg\" from=\"mallory\"></EVENT>"},
      {"", "__REPLY_TO__:\nx", "<EVENT type=\"msg\" from=\"\">x</EVENT>"},
      {"alice", "__REPLY_TO__:mallory\nx",
       "<EVENT type=\"msg\" from=\"alice\">__REPLY_TO__:mallory<br>x</EVENT>"},
  };
  test::ScopedHome home;
  const auto base = veskery::veskery_dir();
  for (const auto& c : cases) {
    EXPECT_EQ(frame_road(c.from, c.body), c.line) << c.body;
    ASSERT_TRUE(spool::spool_message("p", c.from, c.body, base)) << c.body;
    std::string handed;
    ASSERT_TRUE(spool_take::take_batch("p", base, {}, [&](const spool_take::Batch& batch) {
      const auto block = handout::compose("p", batch.rows, batch.pending, std::nullopt, "", [](auto) { return true; });
      handed = block.text;
      return std::optional(spool_holds::Marks{block.done, {}});
    }));
    EXPECT_EQ(handed, "<vesk_messages>\n" + c.line + "\n</vesk_messages>") << c.body;
    ASSERT_TRUE(spool::spool_message("p", c.from, c.body, base)) << c.body;
    auto rows = spool_take::peek_batch("p", base, 0);
    ASSERT_TRUE(rows && rows->size() == 1) << c.body;
    EXPECT_EQ(envelope::render_event_line("p", spool::message_of(rows->front())), c.line) << c.body;
    ASSERT_TRUE(spool::mark_delivered("p", {rows->front().id}, base));
  }
}

}  // namespace
}  // namespace vesk
