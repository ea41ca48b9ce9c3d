/*
 * Checks how the wrapper quotes stored text and builds its passive context: quote_literal::quote
 * escapes what could hide or break a line, compose_passive_context lists the still-future alarms
 * of the pulse file as a PASSIVE_CONTEXT block, and select_pulse_period uses a one-shot override
 * before the base period.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/quote_literal.hpp"
#include "common/veskery.hpp"
#include "live/wrapper/loop.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"

namespace vesk::wrapper::loop {
namespace {

TEST(QuoteLiteral, EscapesWhatWouldHideOrBreakTheLine) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\now", R"("say \"hi\"\\now")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"it's caf\xC3\xA9 \xE6\x97\xA5", "\"it's caf\xC3\xA9 \xE6\x97\xA5\""},
      {"e\xCC\x81", R"("e\u{301}")"},             // combining acute accent
      {"\x07\x7F", R"("\u{7}\u{7f}")"},           // controls
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},          // no-break space
      {"x\xE2\x80\x8B" "y", R"("x\u{200b}y")"},    // zero-width space
      {"\xE2\x80\xA8", R"("\u{2028}")"},           // line separator
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji stands
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},            // ill-formed: U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(quote_literal::quote(c.in), c.want) << c.in;
  // The explicit length keeps the NUL in the string instead of ending the literal there.
  EXPECT_EQ(quote_literal::quote(std::string("a\0b", 3)), R"("a\0b")");
}

class PassiveContext : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset("ZNA_WRAPPER_HANDOFF"); }
  WrapperState state() { return WrapperState::create("velmo", 1200, 1, "velmo-psyche-1"); }
  void store(const std::string& text) { test::write_text_file(veskery::pulse_file("velmo"), text); }
  test::ScopedHome home_;
  test::ScopedEnv env_;
  // Taken once per test, so every alarm epoch is placed relative to the same instant.
  const int64_t now_ = veskery::now_epoch_secs();
};

TEST_F(PassiveContext, NothingToSayGivesTheEmptyText) {
  EXPECT_EQ(state().compose_passive_context(), "");  // no store
  for (const std::string& text :
       {std::string("[]"), std::string("{}"), std::string("not json"),
        fmt::format(R"([{{"epoch":{},"message":"a"}},{{"epoch":{},"message":"b"}}])", now_ - 10, now_ - 3600),
        fmt::format(R"([{{"epoch":{},"message":7}},{{"epoch":{}.5,"message":"f"}},{{"message":"m"}},3])", now_ + 100,
                    now_ + 100)}) {
    // Empty or non-array JSON, only past alarms, and entries with a non-text message, a fractional
    // or missing epoch, or no object at all each give the empty text.
    store(text);
    EXPECT_EQ(state().compose_passive_context(), "") << text;
  }
}

TEST_F(PassiveContext, ListsOnlyFutureAlarmsInStoreOrder) {
  // The output keeps file order, b at now+200 before a at now+100, drops the expired entry, and
  // quotes each message as above.
  store(fmt::format(R"([{{"epoch":{},"message":"expired"}},{{"epoch":{},"message":"b \"q\"\nx"}},{{"epoch":{},"message":"a"}}])",
                    now_ - 100, now_ + 200, now_ + 100));
  const std::string want = fmt::format(
      "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch {}: \"b \\\"q\\\"\\nx\"\n  epoch {}: \"a\"\nFile path: {}\n"
      "[/PASSIVE_CONTEXT]\n",
      now_ + 200, now_ + 100, (veskery::pulse_file("velmo")).string());
  EXPECT_EQ(state().compose_passive_context(), want);
}

TEST_F(PassiveContext, OverrideIsUsedOnce) {
  auto s = state();
  // 1200 is the period passed to create; an override is returned once and then cleared.
  EXPECT_EQ(s.select_pulse_period(), 1200u);
  EXPECT_FALSE(s.next_pulse_override);
  s.next_pulse_override = 120;
  EXPECT_EQ(s.select_pulse_period(), 120u);
  EXPECT_FALSE(s.next_pulse_override);
  EXPECT_EQ(s.select_pulse_period(), 1200u);
  EXPECT_EQ(s.select_pulse_period(), 1200u);
}

}  // namespace
}  // namespace vesk::wrapper::loop
