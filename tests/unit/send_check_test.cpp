// The refusal of a body too large for one frame names the largest body that
// fits beside the sender line: never a size the refused body is below.
#include "road/send.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vesk::send {
namespace {

TEST(SendCheck, ABodyTooLargeForOneFrameIsRefusedWithTheLargestThatFits) {
  struct Case {
    const char* from;
    size_t size;
    const char* error;  // empty: taken
  };
  const Case cases[] = {
      {"", 16777215, ""},
      {"", 16777216,
       "SEND-INVALID: message too large (16777216 bytes; the largest body that fits one frame is 16777215 bytes)"},
      {"me", 16777199, ""},
      {"me", 16777200,
       "SEND-INVALID: message too large (16777200 bytes; the largest body that fits one frame with its sender line "
       "is 16777199 bytes)"},
      // Ten bytes short of 16 MiB: the sender line takes sixteen.
      {"me", 16777206,
       "SEND-INVALID: message too large (16777206 bytes; the largest body that fits one frame with its sender line "
       "is 16777199 bytes)"},
  };
  for (const auto& c : cases) {
    const auto checked = check_message("inbox", c.from, std::string(c.size, 'x'));
    const std::string what = std::string("from '") + c.from + "', " + std::to_string(c.size) + " bytes";
    if (*c.error == '\0') {
      EXPECT_TRUE(checked.ok()) << what << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok()) << what;
      EXPECT_EQ(checked.error().message, c.error) << what;
    }
  }
}

}  // namespace
}  // namespace vesk::send
