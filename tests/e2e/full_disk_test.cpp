// A poll whose spool sits on a full disk cannot mark what it printed: it
// prints each message once, reports the failed mark once, and retries later.
#include <sys/mount.h>

#include <fstream>

#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

class FullDisk : public PollE2E {};

TEST_F(FullDisk, PrintedRowsThatCannotBeMarkedAreNotPrintedAgain) {
  const fs::path perch = veskery() / "inbox";
  fs::create_directories(perch);
  // Mounting a 1 MiB tmpfs over the perch directory needs privilege; without it the test is
  // skipped.
  if (::mount("tmpfs", perch.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  struct Unmount {
    fs::path at;
    // MNT_DETACH detaches the mount even while something still holds it open, when the guard
    // leaves scope.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{perch};
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send("inbox", "bob", "m" + std::to_string(i)).code, 0);
  {
    std::ofstream filler(perch / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    // Writes 64 KiB blocks until one fails, leaving the tmpfs with no room for the poll to mark
    // what it printed.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  const auto r = vesk({"poll", "inbox", "--pulse-interval", "4"}, {}, 20s);
  int lines = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string line = "<EVENT type=\"msg\" from=\"bob\">m" + std::to_string(i) + "</EVENT>\n";
    size_t n = 0;
    // Counts every occurrence of the exact event line; starting the next search at at + 1 lets
    // repeated lines each be counted.
    for (size_t at = r.out.find(line); at != std::string::npos; at = r.out.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << "m" << i << " in:\n" << r.out;
    lines += static_cast<int>(n);
  }
  EXPECT_EQ(lines, 5);
  size_t reports = 0;
  // The mark failure must be reported exactly once, not once per message or per retry.
  for (size_t at = r.err.find("could not mark"); at != std::string::npos; at = r.err.find("could not mark", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << r.err;
}

}  // namespace
}  // namespace vesk::test
