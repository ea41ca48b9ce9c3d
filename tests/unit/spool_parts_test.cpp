// Where a conversation goes on with a split message: from the lowest part it
// lacks, as the kept record of the part before it says, whichever
// conversation kept that record; a conversation that lacks the first part
// starts the message over.
#include "road/spool_parts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/veskery.hpp"
#include "road/spool.hpp"
#include "road/spool_holds.hpp"
#include "support/scoped_home.hpp"

namespace vesk::spool_parts {
namespace {

// The kept record of part `had` (so part `had` + 1 goes next) of a message of
// five parts, by the hand-out `tag` of the conversation `session`.
Parts had(size_t part, const char* session, const char* tag) {
  return Parts{7, session, part + 1, 5, 1000 * part, false, tag};
}

TEST(SpoolParts, AConversationGoesOnFromTheLowestPartItLacks) {
  const std::vector<Parts> kept = {had(1, "s", "t1"), had(2, "s", "t2"), had(3, "s", "t3"), had(1, "old", "")};
  struct Case {
    const char* what;
    Conversation conversation;
    std::optional<size_t> next;  // none: the message starts over
  };
  const Case cases[] = {
      {"every part so far in its context", {"s", std::set<std::string>{"t1", "t2", "t3"}, true}, 4},
      {"a fork holding its parent's first two", {"f", std::set<std::string>{"t1", "t2"}, true}, 3},
      {"a compaction kept parts 2 and 3 but not the head", {"s", std::set<std::string>{"t2", "t3"}, true},
       std::nullopt},
      {"the head sent again after that compaction", {"s", std::set<std::string>{"t1", "t2", "t3"}, true}, 4},
      {"part 2 on a withdrawn branch", {"s", std::set<std::string>{"t1", "t3"}, true}, 2},
      {"another conversation holds none of them", {"c", std::set<std::string>{}, true}, std::nullopt},
      {"no transcript: what its session kept", {"s", std::nullopt, true}, 4},
      {"no transcript, another session", {"c", std::nullopt, true}, std::nullopt},
      {"an untagged record counts for its own session", {"old", std::set<std::string>{}, true}, 2},
      {"no session and no transcript holds nothing", {"", std::nullopt, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto going = going_on(kept, c.conversation);
    ASSERT_EQ(going.has_value(), c.next.has_value()) << c.what;
    if (!going) continue;
    EXPECT_EQ(going->next, *c.next) << c.what;
    EXPECT_EQ(going->body_at, 1000 * (*c.next - 1)) << c.what << ": where that part begins";
  }
}

// The table gives its records in no set order (a record kept again is
// written anew): the lowest part lacking does not depend on it.
TEST(SpoolParts, RecordsInAnyOrderGoOnFromTheSamePart) {
  const std::vector<Parts> kept = {had(3, "s", "t3"), had(2, "s", "t2"), had(1, "s", "t1"), had(1, "old", "")};
  const auto going = going_on(kept, {"s", std::set<std::string>{"t1", "t2", "t3"}, true});
  ASSERT_TRUE(going.has_value());
  EXPECT_EQ(going->next, 4u);
  const auto with_hole = going_on(kept, {"s", std::set<std::string>{"t1", "t3"}, true});
  ASSERT_TRUE(with_hole.has_value());
  EXPECT_EQ(with_hole->next, 2u);
}

// An earlier version, which may still run beside this one, writes a kept
// record with no tag and knows no `kept` column: that record stays kept
// through every settle, and its session goes on from it.
TEST(SpoolParts, AnEarlierVersionsRecordStaysKept) {
  const test::ScopedHome home;
  const auto base = veskery::veskery_dir();
  ASSERT_TRUE(spool::spool_message("p", "bob", std::string(3000, 'x'), base).ok());
  {
    auto conn = spool::open("p", base);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("INSERT INTO parts (id, tag, session, next_part, of_parts, body_at, raw) VALUES (1, '', "
                           "'s', 3, 5, 2000, 0)")
                    .ok());
  }
  // A hook's settle that hands nothing out ends every hold and drops the
  // candidates of rows no hold keeps.
  ASSERT_TRUE(spool_holds::settle("p", base, spool_holds::Marks{}).ok());
  const auto conversation = spool_parts::conversation("p", base, "s", {});
  EXPECT_TRUE(conversation.any);
  auto conn = spool::open("p", base);
  ASSERT_TRUE(conn.ok());
  const auto going = going_on(spool_parts::kept(*conn, 1, 3000), conversation);
  ASSERT_TRUE(going.has_value()) << "the record survived, and counts for its session";
  EXPECT_EQ(going->next, 3u);
}

// Where a conversation stands is found over the records, never over the
// numbers they hold: a planted record (no tag, so it stands for every part
// before its next) with a next part of 2^62 answers at once, in memory the
// size of the records.
TEST(SpoolParts, ARecordsNumbersAreNeverCountedThrough) {
  const size_t huge = size_t{1} << 62;
  const std::vector<Parts> kept = {Parts{7, "s", huge, huge, 1, false, ""}, had(1, "s", "t1")};
  const auto going = going_on(kept, Conversation{"s", std::nullopt, true});
  ASSERT_TRUE(going.has_value());
  EXPECT_EQ(going->next, huge);
  EXPECT_FALSE(fits(kept[0], size_t{1} << 20)) << "more parts had than the body has bytes";
}

}  // namespace
}  // namespace vesk::spool_parts
