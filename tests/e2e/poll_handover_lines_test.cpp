// A poll whose caller takes its lines from the perch (the Psyche's wrapper,
// with VESK_POLL_HANDOVER=1) stores each message's line there before it
// acknowledges the frame or marks the row: a caller frozen or killed while
// the line sat in its pipe still finds it. A line it cannot store is not
// taken: the sender spools the message, the row stays pending.
#include "poll_fixture.hpp"

#include <unistd.h>

#include <set>

#include "common/veskery.hpp"
#include "road/handover.hpp"
#include "support/child.hpp"

namespace vesk::test {
namespace {

class PollHandover : public PollE2E {
 protected:
  void SetUp() override {
    PollE2E::SetUp();
    handing = env;
    handing.set.push_back({handover::HANDOVER_ENV, "1"});
    ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  }

  fs::path perch() const { return veskery() / "inbox"; }

  std::vector<std::string> stored() const {
    std::vector<std::string> lines;
    for (const auto& line : handover::waiting(perch())) {
      auto text = handover::read(line);
      lines.push_back(text ? *text : "unreadable: " + text.error().message);
    }
    return lines;
  }

  ChildEnv handing;
};

TEST_F(PollHandover, EachLineIsStoredBeforeTheMessageCountsAsDelivered) {
  const std::string line = "<EVENT type=\"msg\" from=\"bob\">by tcp</EVENT>\n";
  auto poll = start_poll({"poll", "inbox", "--once"}, &handing);
  ASSERT_EQ(send("inbox", "bob", "by tcp").code, 0);  // returns once acknowledged
  EXPECT_EQ(stored(), std::vector<std::string>{line});
  const auto done = poll->finish(10s);
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out, line);
  EXPECT_EQ(pending("inbox"), 0);

  // A spooled row: stored, then marked.
  ASSERT_EQ(send("inbox", "bob", "from the spool").code, 0);
  ASSERT_EQ(pending("inbox"), 1);
  const auto drained = run_vesk({"poll", "inbox", "--once"}, handing, {}, 20s, work);
  EXPECT_EQ(drained.code, 0) << drained.err;
  EXPECT_EQ(stored(), (std::vector<std::string>{line, "<EVENT type=\"msg\" from=\"bob\">from the spool</EVENT>\n"}));
  EXPECT_EQ(handover::rows_waiting(perch()), std::set<int64_t>{1});  // the spooled line names its row
  EXPECT_EQ(pending("inbox"), 0);
}

// A row whose line waits for the caller (a poll ended between storing it and
// marking the row) is not handed over again.
TEST_F(PollHandover, ARowWhoseLineWaitsIsNotHandedOverAgain) {
  ASSERT_EQ(send("inbox", "bob", "stored once").code, 0);
  ASSERT_EQ(send("inbox", "bob", "next").code, 0);
  ASSERT_TRUE(handover::put(perch(), "<EVENT type=\"msg\" from=\"bob\">stored once</EVENT>\n", 1));
  const auto drained = run_vesk({"poll", "inbox", "--once"}, handing, {}, 20s, work);
  EXPECT_EQ(drained.code, 0) << drained.err;
  EXPECT_EQ(drained.out, "<EVENT type=\"msg\" from=\"bob\">next</EVENT>\n");
  EXPECT_EQ(handover::rows_waiting(perch()), (std::set<int64_t>{1, 2}));
}

TEST_F(PollHandover, ALineThatCannotBeStoredIsNotTaken) {
  write_text_file(veskery::handover_dir_in(perch()), "in the way");
  auto poll = start_poll({"poll", "inbox", "--once"}, &handing);
  ASSERT_EQ(send("inbox", "bob", "by tcp").code, 0);  // not acknowledged: spooled by its sender
  const auto done = poll->finish(10s);
  EXPECT_EQ(done.code, 1);
  EXPECT_EQ(done.out, "");
  EXPECT_NE(done.err.find("could not store a message"), std::string::npos) << done.err;
  EXPECT_EQ(pending("inbox"), 1);

  const auto drained = run_vesk({"poll", "inbox", "--once"}, handing, {}, 20s, work);
  EXPECT_EQ(drained.code, 1);
  EXPECT_EQ(drained.out, "");
  EXPECT_EQ(pending("inbox"), 1);  // the row stays for a poll that can take it

  fs::remove(veskery::handover_dir_in(perch()));
  EXPECT_EQ(run_vesk({"poll", "inbox", "--once"}, handing, {}, 20s, work).code, 0);
  EXPECT_EQ(stored(), std::vector<std::string>{"<EVENT type=\"msg\" from=\"bob\">by tcp</EVENT>\n"});
  EXPECT_EQ(pending("inbox"), 0);
}

// A poll killed in its write leaves the temporary file: it goes once its
// writer has ended, never while the writer may still finish it.
TEST_F(PollHandover, AKilledWritersTemporaryFileGoesAndALiveOnesStays) {
  const fs::path dir = veskery::handover_dir_in(perch());
  fs::create_directories(dir);
  const auto temporary = [&](uint32_t pid) {
    return dir / ("." + veskery::handover_file_in(dir, 1, pid).filename().native() + ".a1b2c3");
  };
  const fs::path ended = temporary(static_cast<uint32_t>(reaped_pid()));
  const fs::path live = temporary(static_cast<uint32_t>(::getpid()));
  const fs::path other = dir / ".notes.a1b2c3";
  for (const auto& file : {ended, live, other}) write_text_file(file, "<EVENT type=\"msg\" from=\"bob\">half");
  EXPECT_TRUE(handover::waiting(perch()).empty());
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace vesk::test
