// A registry that SQLite cannot open is named as the cause, and `doctor
// --fix` sets it aside and starts a new one (its rows are transient).
#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

class DamagedRegistry : public PollE2E {};

TEST_F(DamagedRegistry, DoctorFixSetsItAsideAndPollsWorkAgain) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  write_text_file(veskery() / ".registry", std::string(8192, 'x'));
  const auto refused = vesk({"poll", "inbox", "--pulse-interval", "1"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("vesk doctor --fix"), std::string::npos) << refused.err;

  const auto fixed = vesk({"doctor", "--fix"});
  EXPECT_NE(fixed.out.find("set the damaged registry aside"), std::string::npos) << fixed.out << fixed.err;
  bool kept = false;
  for (const auto& e : fs::directory_iterator(veskery())) {
    kept = kept || e.path().filename().string().rfind(".registry.corrupt-", 0) == 0;
  }
  EXPECT_TRUE(kept) << "the damaged file is kept for a look";

  ASSERT_EQ(send("inbox", "bob", "after the fix").code, 0);
  const auto polled = vesk({"poll", "inbox", "--once"});
  EXPECT_EQ(polled.code, 0) << polled.err;
  EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"bob\">after the fix</EVENT>\n");
}

}  // namespace
}  // namespace vesk::test
