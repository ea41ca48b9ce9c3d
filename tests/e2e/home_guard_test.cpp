// The home holds message bodies and the registry: a home, or a directory in
// it, that another user owns or may write is refused before anything is read
// or written, and ids that would name the home's own files are refused too.
#include <sys/stat.h>
#include <unistd.h>

#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

class HomeGuard : public PollE2E {
 protected:
  static size_t line_count(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }
};

TEST_F(HomeGuard, IdsBeginningWithADotAreRefused) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"send", ".registry-wal", "bob"}, {"send", "inbox", ".hidden"}, {"setup", ".x"},
      {"poll", ".x", "--once", "--pulse-interval", "1"}, {"new-alarm", ".x", "+5m", "--", "hi"},
  };
  for (const auto& args : commands) {
    const auto r = vesk(args, "hello", 10s);
    EXPECT_EQ(r.code, 1) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
  }
  for (const auto& entry : fs::directory_iterator(veskery())) {
    EXPECT_FALSE(entry.is_directory() && entry.path().filename().string().front() == '.') << entry.path();
  }
  EXPECT_EQ(vesk({"poll", "inbox", "--once", "--pulse-interval", "1"}).code, 0) << "the perch still works";
}

TEST_F(HomeGuard, AHomeOrADirectoryInItThatOthersMayWriteIsRefused) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  for (const fs::path& dir : {home, veskery(), veskery() / "inbox"}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const auto r = send("inbox", "bob", "hello");
    EXPECT_EQ(r.code, 1) << dir;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(dir.string()), std::string::npos) << "the line names the directory: " << r.err;
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  }
  EXPECT_EQ(pending("inbox"), 0) << "nothing was spooled into a loose home";
  EXPECT_EQ(send("inbox", "bob", "hello").code, 0);
}

TEST_F(HomeGuard, AHomeThatAnotherUserOwnsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const auto r = vesk({"setup", "inbox"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(line_count(r.err), 1u) << r.err;
  EXPECT_FALSE(fs::exists(veskery()));
}

}  // namespace
}  // namespace vesk::test
