// Whether the session's transcript shows a hook's output: only an attachment
// row written after the remembered offset counts, and the read never goes
// past its cap.
#include "hooks/transcript_seen.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vesk::transcript_seen {
namespace {

constexpr const char* kTag = "18f14a4ff6f893b8";

std::string attachment_row(const std::string& out) {
  return R"({"parentUuid":"p","isSidechain":false,"attachment":{"type":"hook_success","hookName":"UserPromptSubmit",)"
         R"("hookEvent":"UserPromptSubmit","content":")" +
         out + R"(","stdout":")" + out + R"(","exitCode":0},"type":"attachment","uuid":"u"})" + "\n";
}
std::string user_row(const std::string& text) {
  return R"({"type":"user","message":{"role":"user","content":")" + text + R"("}})" + "\n";
}
const std::string kOurs = attachment_row(std::string("<vesk_messages handout=\\\"") + kTag + "\\\">\\n</vesk_messages>");

TEST(TranscriptSeen, OnlyAnAttachmentRowAfterTheOffsetCounts) {
  const std::string before = user_row("earlier") + kOurs;  // an older hand-out that carried the same tag
  const std::string filler(READ_CAP, 'x');
  struct Case {
    const char* what;
    std::string head, tail;  // the transcript before and after the remembered offset
    Seen seen;
  };
  const Case cases[] = {
      {"held", before, user_row("go on") + kOurs, Seen::Yes},
      {"held, its line end not yet written", before, kOurs.substr(0, kOurs.size() - 1), Seen::Yes},
      {"dropped: only rows before the offset hold it", before, user_row("go on"), Seen::No},
      {"a user row quoting the tag is no hook output", "", user_row(kTag), Seen::No},
      {"a row cut off mid-write", "", kOurs.substr(0, kOurs.size() / 2), Seen::No},
      {"past the read cap", "", user_row(filler) + kOurs, Seen::No},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    test::write_text_file(path, c.head + c.tail);
    EXPECT_EQ(find_attachment(path, c.head.size(), kTag), c.seen) << c.what;
  }
}

TEST(TranscriptSeen, SizeAndFilesThatAreNoTranscript) {
  const test::TempDir dir;
  const auto path = dir.path() / "s.jsonl";
  EXPECT_EQ(size_now(path), 0u);
  EXPECT_EQ(find_attachment(path, 0, kTag), Seen::NoTranscript);
  EXPECT_EQ(find_attachment(dir.path(), 0, kTag), Seen::NoTranscript) << "a directory";
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(find_attachment(fifo, 0, kTag), Seen::NoTranscript) << "never blocks on a FIFO";

  // Written anew since the offset was taken: read from its start.
  test::write_text_file(path, kOurs);
  EXPECT_EQ(size_now(path), kOurs.size());
  EXPECT_EQ(find_attachment(path, kOurs.size() + 1000, kTag), Seen::Yes);
  EXPECT_EQ(find_attachment(path, 0, ""), Seen::No) << "an empty tag matches nothing";
}

}  // namespace
}  // namespace vesk::transcript_seen
