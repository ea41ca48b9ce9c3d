#include <gtest/gtest.h>

#include "common/protocol.hpp"

namespace vesk::protocol {
namespace {

// An anonymous stored body reads as a frame payload would: what it returns
// decides who a reply goes to.
TEST(StoredMessage, AnAnonymousBodyReadsItsSenderLineOnce) {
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
    const auto parts = stored_message("", std::string(c.text));
    EXPECT_EQ(parts.from, c.from) << c.text;
    EXPECT_EQ(parts.body, c.body) << c.text;
  }
}

TEST(StoredMessage, ABodyWithASenderIsTakenAsItIs) {
  for (const auto& [from, body] : {std::pair{"alice", "hi"}, std::pair{"bob", "ends with LF\n"},
                                   std::pair{"carol", ""}, std::pair{"dave", "__REPLY_TO__:mallory\nx"}}) {
    EXPECT_EQ(stored_message(from, body), (Message{from, body})) << body;
  }
}

}  // namespace
}  // namespace vesk::protocol
