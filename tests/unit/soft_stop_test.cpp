/*
 * Tests soft_stop_perch, which empties a perch directory of its state markers and its inbox
 * messages but keeps its record, spool and epoch file.
 */
#include "road/soft_stop.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vesk::soft_stop {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::write_text_file;

TEST(SoftStop, RemovesTheMarkersAndInboxMessagesAndKeepsTheRest) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "tosk";
  // Only regular files ending in ".msg" directly inside inbox are messages. A file named msg,
  // other extensions, and anything under a directory called sub.msg stay.
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages", "info.json", "spool.db",
                           ".last-commune-epoch", "inbox/a.msg", "inbox/b.msg", "inbox/keep.txt",
                           "inbox/msg", "inbox/sub.msg/inner.msg"}) {
    write_text_file(dir / name, "x");
  }
  soft_stop::soft_stop_perch(dir, "tosk");
  for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg", "inbox/b.msg"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
  for (const char* kept : {"info.json", "spool.db", ".last-commune-epoch", "inbox/keep.txt", "inbox/msg",
                           "inbox/sub.msg/inner.msg"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
}

// Neither a missing perch directory nor a perch without an inbox makes the call throw, and the
// markers present are still removed.
TEST(SoftStop, AMissingPerchOrInboxIsNoError) {
  TempDir tmp;
  soft_stop::soft_stop_perch(tmp.path() / "nothing-here", "nothing-here");
  write_text_file(tmp.path() / "bare" / "ready", "");
  soft_stop::soft_stop_perch(tmp.path() / "bare", "bare");
  EXPECT_FALSE(fs::exists(tmp.path() / "bare" / "ready"));
}

}  // namespace
}  // namespace vesk::soft_stop
