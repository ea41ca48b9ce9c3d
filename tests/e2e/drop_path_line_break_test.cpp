// A live agent whose project path holds a line break, on the real executable:
// Self's poll announces its commune drop on one line, the Psyche's poll passes
// the announcement on whole, and the wrapper takes the drop once and feeds it
// to the Psyche.
#include <gtest/gtest.h>

#include <string>

#include "e2e/live_agent_fixture.hpp"
#include "e2e/vesk_run.hpp"
#include "road/drop_files.hpp"
#include "road/envelope.hpp"
#include "support/child.hpp"
#include "support/files.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DropPathLineBreak : public test::LiveAgentE2e {
 protected:
  void SetUp() override {
    project_ = dir_.path() / "proj\nect\r";
    install_fake_cli(false, "selfs-session");
    add_git_identity();
  }

  size_t calls_with(const std::string& needle) const {
    size_t n = 0;
    for (const auto& c : calls()) n += c.find(needle) != std::string::npos;
    return n;
  }
};

TEST_F(DropPathLineBreak, TheCommuneDropIsTakenOnceAndFedToThePsyche) {
  test::Child host((bin_ / "claude").string(), {"claude-host", VESK_BINARY, "live", "start", "velmo", "--period", "30"},
                   env_, project_);
  ASSERT_TRUE(test::eventually([&] { return log().find("poll iteration 1 starting") != std::string::npos; }, 30s))
      << log();
  test::Child self_poll(VESK_BINARY, {"poll", "velmo", "listen", "--live"}, env_, project_);

  const fs::path drop = project_ / ".claude" / "velmo-commune.md";
  // The announcement Self's poll makes for this drop: one line, the path given back whole.
  const std::string announced = drop_files::announced_drop_path(project_, "velmo", "commune");
  const std::string line = envelope::compose_file_drop_event("commune", announced, "velmo");
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  ASSERT_TRUE(envelope::read_whole_event(line));
  EXPECT_EQ(envelope::read_whole_event(line)->attribute("path"), announced);

  test::write_text_file(drop, "notes from a broken path");
  ASSERT_TRUE(test::eventually([&] { return log().find("[FILE-DROP] consumed kind=commune") != std::string::npos; },
                               30s))
      << log();
  EXPECT_FALSE(fs::exists(drop));
  EXPECT_FALSE(fs::exists(drop_files::taken_drop_path(drop)));
  // Fed once, as the wrapper's commune envelope, never as a message holding the announcement.
  EXPECT_EQ(calls_with("<EVENT type=\"commune\" timestamp=\""), 1u);
  EXPECT_EQ(calls_with(">notes from a broken path</EVENT>"), 1u);
  EXPECT_EQ(calls_with("file_drop"), 0u);
  EXPECT_EQ(test::count_in(log(), "[FILE-DROP] received file_drop control message"), 1u) << log();
  EXPECT_EQ(log().find("falling through to MSG dispatch"), std::string::npos) << log();

  // Nothing is announced again: a further message is the next thing the Psyche sees.
  auto sent = test::run_vesk({"send", "velmo-psyche", "bob"}, env_, "ask:after");
  ASSERT_EQ(sent.code, 0) << sent.err;
  ASSERT_TRUE(test::eventually([&] { return calls_with("ask:after") == 1; }, 20s)) << log();
  EXPECT_EQ(test::count_in(log(), "[FILE-DROP] received file_drop control message"), 1u) << log();
  EXPECT_EQ(calls_with("notes from a broken path"), 1u);
}

}  // namespace
}  // namespace vesk
