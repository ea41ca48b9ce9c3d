// The record of what a Psyche owes: its file form, its pace of tries, and a
// file that cannot be read.
#include "live/wrapper/pending.hpp"

#include <gtest/gtest.h>

#include "common/veskery.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::wrapper::pending {
namespace {

using std::chrono::seconds;

TEST(WrapperPending, RecordReadsBackAsWritten) {
  Record r;
  r.messages = {"<EVENT type=\"msg\" from=\"bob\">a\"b\\c</EVENT>\n", "PULSE é"};
  r.outbox = {{"bob", "velmo-psyche", "line\nbreak"}};
  r.told_self = true;
  auto back = parse(render(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messages, r.messages);
  EXPECT_EQ(back->outbox, r.outbox);
  EXPECT_TRUE(back->told_self);
}

TEST(WrapperPending, AnythingElseIsRefused) {
  for (const char* text : {"", "{", "[]", "{\"messages\":[],\"outbox\":[]}", "{\"messages\":[1],\"outbox\":[],\"told_self\":false}",
                           "{\"messages\":[],\"outbox\":[{\"target\":\"b\"}],\"told_self\":false}",
                           "{\"messages\":{},\"outbox\":[],\"told_self\":false}"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

TEST(WrapperPending, PausesDoubleUpToTwentyTimesTheFirst) {
  const std::vector<int64_t> want = {30, 60, 120, 240, 480, 600, 600};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(retry_pause(static_cast<uint32_t>(i + 1), seconds(30)).count(), want[i]);
  EXPECT_EQ(retry_pause(1000, seconds(30)), seconds(600));
  EXPECT_EQ(retry_pause(3, seconds(1)), seconds(4));
  EXPECT_EQ(retry_pause(40, seconds(1)), seconds(20));
}

TEST(WrapperPending, RetryBaseComesFromTheEnvironmentWhenSound) {
  test::ScopedEnv env;
  const std::pair<const char*, int64_t> cases[] = {{nullptr, 30}, {"2", 2}, {"0", 30}, {"-3", 30}, {"x", 30}, {"5s", 30}};
  for (const auto& [value, want] : cases) {
    if (value) {
      env.set("VESK_PSYCHE_RETRY_SECS", value);
    } else {
      env.unset("VESK_PSYCHE_RETRY_SECS");
    }
    EXPECT_EQ(retry_base().count(), want) << (value ? value : "unset");
  }
}

TEST(WrapperPending, QueueWritesEachChangeAndForgetsNothingOnATakeUp) {
  test::TempDir dir;
  const fs::path file = dir.path() / "pending.json";
  Queue q(file);
  EXPECT_TRUE(q.take_up().empty());
  ASSERT_TRUE(q.push("m1"));
  ASSERT_TRUE(q.push("m2"));
  ASSERT_TRUE(q.pop({{"bob", "p", "re:m1"}}));
  Queue again(file);
  EXPECT_EQ(again.take_up().size(), 1u);
  EXPECT_EQ(again.record().messages, std::deque<std::string>{"m2"});
  EXPECT_EQ(again.record().outbox.size(), 1u);
  ASSERT_TRUE(again.pop({}));
  ASSERT_TRUE(again.set_outbox({}));
  EXPECT_FALSE(fs::exists(file));  // nothing owed: no file
}

TEST(WrapperPending, PaceOfTriesFollowsFailures) {
  test::TempDir dir;
  Queue q(dir.path() / "p.json");
  const auto t0 = SteadyClock::now();
  EXPECT_FALSE(q.due(t0));  // nothing waits
  ASSERT_TRUE(q.push("m"));
  EXPECT_TRUE(q.due(t0));
  EXPECT_EQ(q.failed(t0, seconds(30)), seconds(30));
  EXPECT_FALSE(q.due(t0 + seconds(29)));
  EXPECT_EQ(q.wait_left(t0 + std::chrono::milliseconds(29500)), 1u);
  EXPECT_TRUE(q.due(t0 + seconds(30)));
  EXPECT_EQ(q.failed(t0 + seconds(30), seconds(30)), seconds(60));
  q.answered();
  EXPECT_TRUE(q.due(t0 + seconds(31)));
  EXPECT_FALSE(q.wait_left(t0));
}

TEST(WrapperPending, AnUnreadableFileIsSetAsideNotLost) {
  test::TempDir dir;
  const fs::path file = dir.path() / "pending.json";
  test::write_text_file(file, "{\"messages\": [\"m1\"");
  Queue q(file);
  const auto lines = q.take_up();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("broken JSON; set aside as pending.json.unreadable-"), std::string::npos) << lines[0];
  EXPECT_FALSE(q.has_messages());
  EXPECT_FALSE(fs::exists(file));
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    kept += test::read_text_file(e.path()) == "{\"messages\": [\"m1\"";
  }
  EXPECT_EQ(kept, 1u);
}

}  // namespace
}  // namespace vesk::wrapper::pending
