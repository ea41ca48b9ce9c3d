// Where the hand-out stands between hooks: kept whole across a write and a
// read, and a record that is damaged, planted or of an older version reads
// as one that names nothing to resume, never as a wrong place.
#include "hooks/handout_state.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/veskery.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vesk::handout_state {
namespace {

TEST(HandoutState, AWrittenStateReadsBackWhole) {
  test::TempDir perch;
  const handout::Progress part{31, 2, 480, 8472, false};
  const handout::Progress next{31, 3, 480, 16900, true};
  for (const At at : {At::Prompt, At::Queued, At::Tool}) {
    const State state{part, Unconfirmed{"18f1", "/c/s.jsonl", 5120, "prompt-1", {7, 8}, next, at}, 2};
    write(perch.path(), state);
    EXPECT_EQ(read(perch.path()), state);
    EXPECT_EQ(held_rows(*state.unconfirmed), (std::vector<int64_t>{7, 8, 31})) << "the split message too";
  }
  // A record of the version before: its hand-out needs the transcript's word.
  test::write_text_file(veskery::hooks_handout_file_in(perch.path()),
                        R"({"unconfirmed":{"tag":"18f1","transcript":"/t","offset":9,"prompt_id":"p","rows":[1]}})");
  ASSERT_TRUE(read(perch.path()).unconfirmed);
  EXPECT_EQ(read(perch.path()).unconfirmed->at, At::Tool);
  write(perch.path(), State{});
  EXPECT_FALSE(std::filesystem::exists(veskery::hooks_handout_file_in(perch.path())));
  EXPECT_EQ(read(perch.path()), State{});
}

TEST(HandoutState, DamagedOrOlderRecordsNameNothingToResume) {
  test::TempDir perch;
  const auto file = veskery::hooks_handout_file_in(perch.path());
  struct Case {
    const char* what;
    std::string text;
    bool progress;  // a progress survives
    bool resumable;
  };
  const Case cases[] = {
      {"an older version's record", R"({"progress":{"row":3,"next":2}})", true, false},
      {"wrong types", R"({"progress":{"row":"3","next":2,"of":4,"body_at":10}})", false, false},
      {"a negative offset", R"({"progress":{"row":3,"next":2,"of":4,"body_at":-1}})", true, false},
      {"a part past the last", R"({"progress":{"row":3,"next":9,"of":4,"body_at":10}})", true, false},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), false, false},
      {"not JSON", "\x01\xff", false, false},
      {"an unconfirmed hand-out without its tag", R"({"unconfirmed":{"transcript":"/t","rows":[1]}})", false, false},
  };
  for (const auto& c : cases) {
    test::write_text_file(file, c.text);
    const State state = read(perch.path());
    EXPECT_EQ(state.progress.has_value(), c.progress) << c.what;
    EXPECT_EQ(state.progress && handout::resumable(*state.progress), c.resumable) << c.what;
    EXPECT_FALSE(state.unconfirmed) << c.what;
  }
  test::write_text_file(file, std::string(70 * 1024, ' ') + "{}");
  EXPECT_EQ(read(perch.path()), State{}) << "larger than any record of ours";
}

}  // namespace
}  // namespace vesk::handout_state
