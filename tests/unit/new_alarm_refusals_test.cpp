// Alarms that could only surprise: a relative time in the past, a body no
// message could carry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "road/new_alarm.hpp"
#include "road/new_alarm_store.hpp"
#include "support/scoped_home.hpp"

namespace vesk::new_alarm {
namespace {

// Each spec is relative, so the text after the leading '+' may carry its own signs and the parts
// are summed. A negative total is refused as lying in the past instead of becoming a due time
// before now: "+1h-90m" sums to -1800 s and "+-0h-1m" to -60 s.
TEST(NewAlarmPast, ARelativeTimeThatSumsToThePastIsRefused) {
  for (const char* spec : {"+-5m", "+-1h", "+1h-90m", "+-0h-1m"}) {
    const auto due = new_alarm_spec::parse_time_spec(spec);
    ASSERT_FALSE(due.ok()) << spec;
    EXPECT_EQ(due.error().message, std::string("time spec '") + spec + "' lies in the past") << spec;
  }
  EXPECT_TRUE(new_alarm_spec::parse_time_spec("+-0m").ok()) << "zero is now, not the past";
}

// The cap is exactly MAX_BODY_LEN. One byte more is refused whether it comes as a positional word
// or from the stdin reader, and MAX_BODY_LEN bytes pass.
TEST(NewAlarmBodyCap, ABodyLargerThanAMessageIsRefusedFromEverySource) {
  test::ScopedHome home;
  const std::string big(new_alarm_spec::MAX_BODY_LEN + 1, 'x');
  const auto from_words = new_alarm_spec::resolve_body({big}, std::nullopt, [] { return Result<std::string>(std::string()); });
  ASSERT_FALSE(from_words.ok());
  EXPECT_NE(from_words.error().message.find("too large"), std::string::npos);

  // A trailing newline is added. Stripping that line end still leaves MAX_BODY_LEN + 1 bytes, so
  // the refusal does not depend on whether stripping happens first.
  const auto from_stdin =
      new_alarm_spec::resolve_body({}, std::nullopt, [&] { return Result<std::string>(big + "\n"); });
  ASSERT_FALSE(from_stdin.ok());
  EXPECT_NE(from_stdin.error().message.find("too large"), std::string::npos);

  // A descriptor that never ends (/dev/zero) is read only up to the cap.
  const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // read_all_fd must give up once the cap is passed, or /dev/zero would keep it reading forever.
  // The outcome is an error, not a body cut to the cap.
  const auto endless = new_alarm_spec::read_all_fd(fd);
  ::close(fd);
  ASSERT_FALSE(endless.ok());
  EXPECT_NE(endless.error().message.find("too large"), std::string::npos);

  const std::string fits(new_alarm_spec::MAX_BODY_LEN, 'y');
  const auto ok = new_alarm_spec::resolve_body({fits}, std::nullopt, [] { return Result<std::string>(std::string()); });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), new_alarm_spec::MAX_BODY_LEN);
}

}  // namespace
}  // namespace vesk::new_alarm
