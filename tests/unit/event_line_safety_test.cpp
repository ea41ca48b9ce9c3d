// One message is always one event line: a passed-through envelope or pulse
// line that holds a line break is wrapped instead, and control characters in a
// sender name are written as character references, never raw.
#include <gtest/gtest.h>

#include "road/envelope.hpp"

namespace vesk::envelope {
namespace {

TEST(EventLineSafety, EveryMessageRendersAsOneLineWithoutRawControls) {
  struct Case {
    const char* name;
    std::string drained;
    std::string line;
  };
  const Case cases[] = {
      {"one-line envelope from its sender passes", "__REPLY_TO__:t\n<EVENT type=\"init_signoff\" timestamp=\"t\">bye</EVENT>",
       "<EVENT type=\"init_signoff\" timestamp=\"t\">bye</EVENT>"},
      {"envelope with LF is wrapped", "<EVENT type=\"x\">a\nb</EVENT>",
       "<EVENT type=\"msg\" from=\"\">&lt;EVENT type=&quot;x&quot;&gt;a<br>b&lt;/EVENT&gt;</EVENT>"},
      {"envelope with CR is wrapped", "<EVENT type=\"x\">a\rb</EVENT>",
       "<EVENT type=\"msg\" from=\"\">&lt;EVENT type=&quot;x&quot;&gt;a\rb&lt;/EVENT&gt;</EVENT>"},
      {"pulse with CR is wrapped", "PULSE_TRIGGER (x)\rforged", "<EVENT type=\"msg\" from=\"\">PULSE_TRIGGER (x)\rforged</EVENT>"},
      {"controls in the sender", std::string("__REPLY_TO__:a\x1b[2Jb\x7f\xe2\x80\xa8\xe2\x80\xa9\nhi"),
       "<EVENT type=\"msg\" from=\"a&#x1B;[2Jb&#x7F;&#x2028;&#x2029;\">hi</EVENT>"},
      {"NUL and CR in the sender", std::string("__REPLY_TO__:a\0b\rc\nhi", 21),
       "<EVENT type=\"msg\" from=\"a&#x0;b&#xD;c\">hi</EVENT>"},
  };
  for (const auto& c : cases) {
    const std::string line = envelope::render_event_line("t-psyche", protocol::stored_message("", c.drained));
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vesk::envelope
