// A listing of the perches that cannot be made is an error, never an empty list.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/veskery.hpp"
#include "road/veskery_perches.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_home.hpp"

namespace vesk {
namespace {

TEST(PerchListing, NoDescriptorLeftIsAnError) {
  test::ScopedHome home;
  test::write_perch(home.path(), "sound", test::record_json("sound", "1"));
  veskery::veskery_dir();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lowest free descriptor becomes the limit: the directory cannot be opened.
    const int next = ::dup(0);
    ::close(next);
    const rlimit lim{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    const auto names = veskery_perches::perch_dir_names();
    const auto perches = veskery_perches::enumerate_perches();
    ::_exit(!names && !perches && names.error().message.find("cannot list") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto perches = veskery_perches::enumerate_perches();
  ASSERT_TRUE(perches);
  EXPECT_EQ(perches->size(), 1u);
}

}  // namespace
}  // namespace vesk
