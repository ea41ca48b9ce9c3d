/*
 * Tests where Psmux::create looks for its executable and what header frame_message puts before a
 * message. ZNA_HOME points at a temporary directory, and create looks for bin/psmux under it. When
 * that file is missing, create makes bin, reports NotFound with the full path, and accepts an
 * empty file once one is written there.
 */
#include "common/psmux.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::psmux {
namespace {

TEST(Psmux, MissingExecutableIsNotFoundAndBinIsCreated) {
  test::TempDir home;
  test::ScopedEnv env;
  env.set("ZNA_HOME", home.path().native());
  auto missing = Psmux::create();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "psmux not found at " + (home.path() / "bin" / "psmux").native());
  EXPECT_TRUE(fs::is_directory(home.path() / "bin"));

  std::ofstream(home.path() / "bin" / "psmux") << "";
  auto found = Psmux::create();
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->path, home.path() / "bin" / "psmux");
}

TEST(Psmux, FrameMessage) {
  EXPECT_EQ(frame_message("alice", "hello world"), "--- [INCOMING] message from alice ---\nhello world");
  EXPECT_EQ(frame_message("alice", ""), "--- [INCOMING] message from alice ---\n");
  // An empty sender leaves two blanks between from and the dashes, and the body is appended as
  // given.
  EXPECT_EQ(frame_message("", "a\nb\n"), "--- [INCOMING] message from  ---\na\nb\n");
}

}  // namespace
}  // namespace vesk::psmux
