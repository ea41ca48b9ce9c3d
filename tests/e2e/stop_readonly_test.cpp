// `stop` on a home that cannot be written says so and fails, instead of
// printing "Stopped" over a perch that still looks up.
#include <sys/mount.h>

#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

class StopReadOnly : public PollE2E {};

TEST_F(StopReadOnly, AReadOnlyHomeIsAFailureNotAStop) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  if (::mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot bind-mount";
  const bool ro = ::mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  RunResult r;
  if (ro) r = vesk({"stop", "inbox"});
  ::umount2(home.c_str(), MNT_DETACH);
  ASSERT_TRUE(ro) << "cannot make the home read-only";
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("STOP-FAILED: perch 'inbox'"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(veskery() / "inbox" / "ready"));
  const auto again = vesk({"stop", "inbox"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("Stopped perch 'inbox'"), std::string::npos);
}

}  // namespace
}  // namespace vesk::test
