#include <gtest/gtest.h>

#include "common/protocol.hpp"

namespace vesk::protocol {
namespace {

// The one reading of a message text that the poll, the listener's backlog and
// the poll's own re-spooling share: what it returns decides who a reply goes to.
TEST(SplitPayload, ReadsTheSenderLineOnce) {
  struct Case {
    std::string_view text;
    std::string_view from;
    std::string_view body;
  };
  const Case cases[] = {
      {"hello", "", "hello"},
      {"", "", ""},
      {"__REPLY_TO__:alice\nhello", "alice", "hello"},
      {"__REPLY_TO__:alice\n", "alice", ""},
      {"__REPLY_TO__:alice\nline1\nline2", "alice", "line1\nline2"},
      {"__REPLY_TO__:alice", "alice", ""},            // a sender line without LF
      {"__REPLY_TO__:\nbody", "", "body"},            // an empty sender
      {"x__REPLY_TO__:alice\nhello", "", "x__REPLY_TO__:alice\nhello"},
  };
  for (const auto& c : cases) {
    const auto parts = split_payload(c.text);
    EXPECT_EQ(parts.from, c.from) << c.text;
    EXPECT_EQ(parts.body, c.body) << c.text;
  }
}

TEST(SplitPayload, AComposedFrameSplitsBackIntoItsParts) {
  for (const auto& [from, body] : {std::pair{"alice", "hi"}, std::pair{"", "hi"}, std::pair{"bob", "ends with LF\n"},
                                   std::pair{"carol", ""}}) {
    const std::string payload = compose_payload(from, body);
    const auto parts = split_payload(strip_frame_lf(payload));
    EXPECT_EQ(parts.from, from);
    EXPECT_EQ(parts.body, body);
  }
}

}  // namespace
}  // namespace vesk::protocol
