// The queue's note that a failed try left its first message in a session: on
// disk for whichever wrapper runs the next try, of that session only, and
// gone with its message. A state file of an older release, without the note,
// still reads.
#include "live/wrapper/pending.hpp"

#include <gtest/gtest.h>

#include "common/veskery.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vesk::wrapper::pending {
namespace {

constexpr const char* kSession = "12345678-1234-4234-8234-123456789012";
constexpr const char* kOther = "87654321-1234-4234-8234-123456789012";

class WrapperPendingNote : public ::testing::Test {
 protected:
  WrapperPendingNote() { fs::create_directories(perch_); }

  // The queue as the next wrapper finds it.
  Queue taken_up() {
    Queue q(perch_, [](const std::string&) {});
    q.take_up();
    return q;
  }
  fs::path state_file() const { return veskery::pending_state_file_in(veskery::pending_dir_in(perch_)); }
  std::string state_text() const { return test::read_text_file(state_file()); }

  test::TempDir dir_;
  fs::path perch_ = dir_.path() / "velmo-psyche";
};

TEST_F(WrapperPendingNote, TheNextWrapperKnowsWhichSessionHoldsTheFirstMessage) {
  {
    auto q = taken_up();
    ASSERT_TRUE(q.push("m1"));
    ASSERT_TRUE(q.push("m2"));
    q.note_kept(q.head()->seq, kSession);
    EXPECT_TRUE(q.first_kept_in(kSession));
  }
  auto next = taken_up();
  EXPECT_TRUE(next.first_kept_in(kSession));
  EXPECT_FALSE(next.first_kept_in(kOther)) << "a fresh session holds nothing";
  EXPECT_FALSE(next.first_kept_in("")) << "no session yet";
  EXPECT_EQ(next.refusals(next.head()->seq), 0u);
}

// A session that shows the message only as a compaction's summary tells it
// still holds it, and its next try there sends it whole: the next wrapper
// knows both, and a later note that the CLI kept it there anew asks for the
// answer again.
TEST_F(WrapperPendingNote, ASessionThatHoldsTheMessageOnlyInASummaryIsNotedSo) {
  {
    auto q = taken_up();
    ASSERT_TRUE(q.push("m1"));
    q.note_kept(q.head()->seq, kSession, true);
  }
  auto next = taken_up();
  EXPECT_TRUE(next.first_left_in(kSession));
  EXPECT_FALSE(next.first_kept_in(kSession)) << "its next try sends it whole";
  EXPECT_FALSE(next.first_left_in(kOther));
  EXPECT_NE(state_text().find(R"("whole_next":true)"), std::string::npos) << state_text();
  next.note_kept(next.head()->seq, kSession);
  EXPECT_TRUE(taken_up().first_kept_in(kSession));
  EXPECT_EQ(state_text().find("whole_next"), std::string::npos) << state_text();
}

// The note goes with its message, however it goes, and a later message's
// tries start with none.
TEST_F(WrapperPendingNote, TheNoteGoesWithItsMessage) {
  const struct {
    const char* how;
    void (*go)(Queue& q, uint64_t seq, const fs::path& perch);
  } cases[] = {
      {"answered", [](Queue& q, uint64_t seq, const fs::path&) { q.answered(seq, {}); }},
      {"set aside", [](Queue& q, uint64_t seq, const fs::path&) { ASSERT_TRUE(q.set_aside({seq, "m1"}, "why", {})); }},
      {"removed by hand",
       [](Queue&, uint64_t seq, const fs::path& perch) {
         fs::remove(veskery::pending_entry_file_in(veskery::pending_dir_in(perch), {veskery::PendingKind::Message, seq}));
       }},
      {"found damaged when its turn came",
       [](Queue&, uint64_t seq, const fs::path& perch) {
         test::write_text_file(
             veskery::pending_entry_file_in(veskery::pending_dir_in(perch), {veskery::PendingKind::Message, seq}), "{");
         Queue again(perch, [](const std::string&) {});
         again.take_up();
         (void)again.head();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove_all(veskery::pending_dir_in(perch_));
    {
      auto q = taken_up();
      ASSERT_TRUE(q.push("m1"));
      ASSERT_TRUE(q.push("m2"));
      const uint64_t seq = q.head()->seq;
      q.note_kept(seq, kSession, true);  // whole or not, the note is one
      c.go(q, seq, perch_);
    }
    auto next = taken_up();
    ASSERT_TRUE(next.head());
    EXPECT_EQ(next.head()->text, "m2");
    EXPECT_FALSE(next.first_left_in(kSession));
    EXPECT_EQ(state_text().find("kept_in"), std::string::npos) << state_text();
    EXPECT_EQ(state_text().find("whole_next"), std::string::npos) << state_text();
  }
}

// A state file without the note (an older release's) reads as before, with
// no note; one whose note is no text keeps the rest and holds no note.
TEST_F(WrapperPendingNote, AStateFileWithoutAReadableNoteHoldsNone) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"an older release's", R"({"told_self":true,"head":1,"refusals":2})"},
      {"a note that is no text", R"({"told_self":true,"head":1,"refusals":2,"kept_in":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(veskery::pending_dir_in(perch_));
    test::write_text_file(veskery::pending_entry_file_in(veskery::pending_dir_in(perch_),
                                                          {veskery::PendingKind::Message, 1}),
                          R"({"message":"m1"})");
    test::write_text_file(state_file(), c.text);
    auto q = taken_up();
    EXPECT_TRUE(q.told_self());
    EXPECT_EQ(q.refusals(1), 2u);
    EXPECT_FALSE(q.first_kept_in(kSession));
    EXPECT_FALSE(q.first_kept_in(""));
    q.note_kept(1, kSession);
    EXPECT_EQ(q.refusals(1), 2u) << "the note joins the count of the same message";
    EXPECT_TRUE(taken_up().first_kept_in(kSession));
  }
}

}  // namespace
}  // namespace vesk::wrapper::pending
