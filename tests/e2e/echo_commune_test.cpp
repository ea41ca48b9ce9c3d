// `_echo-commune` as the wrapper starts it: the excerpt of Self's transcript,
// the summary run (a fake `claude` first on PATH), the cursor and the briefs.
#include <sys/stat.h>

#include "echo_commune_fixture.hpp"
#include "excerpt_keeper.hpp"

namespace vesk::test {
namespace {

TEST_F(EchoCommuneE2E, ForwardedRunExcerptsSummarisesAndDeliversInOrder) {
  write_transcript();
  env.set.emplace_back("VESK_SESSION_ID", "self-session-id");
  fs::create_directories(bin / "real");
  fs::rename(bin / "claude", bin / "real" / "claude");
  write_text_file(bin / "claude", excerpt_keeper(bin / "real" / "claude"), true);
  auto run = vesk({"_echo-commune", "--force", "--forward-to-self", kEchoSession, "velmo", "velmo-psyche"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("excerpt=ok"), std::string::npos) << run.out;

  // The excerpt: the conversation after the cursor, no tool traffic; it is
  // removed once the summary run has ended.
  EXPECT_TRUE(excerpts().empty());
  const auto excerpt = read_text_file(record / "excerpt-copy.jsonl");
  const auto kept = lines_of(excerpt);
  ASSERT_EQ(kept.size(), 2u) << excerpt;
  EXPECT_NE(kept[0].find("fix the parser"), std::string::npos);
  EXPECT_NE(kept[1].find("parser fixed"), std::string::npos);
  EXPECT_EQ(excerpt.find("SECRET-TOOL-OUTPUT"), std::string::npos);
  EXPECT_EQ(excerpt.find("old news"), std::string::npos);
  EXPECT_EQ(excerpt.find("tool_use"), std::string::npos);

  // The cursor moved to the newest line summarised (08:00:08), not to now.
  EXPECT_EQ(cursor(), "1713600008");

  // The summary run: exact arguments, in the context directory, guarded.
  const auto call = summary_call();
  ASSERT_TRUE(call);
  std::string args;
  for (const std::string a : {"-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                              "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                              "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir"}) {
    args += "arg:" + a + "\n";
  }
  args += "arg:" + (home / "psyches" / "tracked").string() + "\narg:--add-dir\narg:" + transcript_dir().string() +
          "\ncwd:" + fs::canonical(home / "psyches" / "tracked").string() + "\n";
  EXPECT_NE(call->find("name:claude\n" + args), std::string::npos) << *call;
  EXPECT_NE(call->find("VESK_SESSION_ID=<unset>\n"), std::string::npos);
  EXPECT_NE(call->find("VESK_ECHO_COMMUNE=1\n"), std::string::npos);
  EXPECT_NE(call->find((home / "psyches" / "tracked" / "echo-input-").string()), std::string::npos)
      << "the instructions name the excerpt";

  // Two briefs, each to the Psyche and then to Self, the same envelope.
  const auto psyche = rows("velmo-psyche");
  const auto self = rows("velmo");
  ASSERT_EQ(psyche.size(), 2u);
  ASSERT_EQ(self.size(), 2u);
  EXPECT_EQ(psyche[0].from_id, "velmo-psyche");
  EXPECT_EQ(self[0].from_id, "velmo-psyche");
  EXPECT_EQ(psyche[0].body, self[0].body);
  EXPECT_EQ(psyche[0].body.rfind(R"(<EVENT type="echo_commune" from="velmo-psyche" timestamp=")", 0), 0u);
  EXPECT_NE(psyche[0].body.find(">Self fixed the parser.</EVENT>"), std::string::npos);
  EXPECT_NE(psyche[1].body.find(">Tests &amp; docs &lt;next&gt;.</EVENT>"), std::string::npos);

  // The run counts as activity of Self in its project's agent-id file.
  EXPECT_NE(read_text_file(project / ".claude" / "LIVE_AGENT_IDS.json").find("\"velmo\""), std::string::npos);

  // A second run finds nothing new after the moved cursor: no summary run.
  fs::remove_all(record / "calls");
  run = vesk({"_echo-commune", kEchoSession, "velmo", "velmo-psyche"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("lines=0"), std::string::npos) << run.out;
  EXPECT_FALSE(summary_call());
  EXPECT_EQ(rows("velmo-psyche").size(), 2u);
}

TEST_F(EchoCommuneE2E, CadenceRunBriefsThePsycheOnly) {
  write_transcript();
  auto run = vesk({"_echo-commune", kEchoSession, "velmo", "velmo-psyche"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(rows("velmo-psyche").size(), 2u);
  EXPECT_TRUE(rows("velmo").empty());
}

TEST_F(EchoCommuneE2E, MissingTranscriptLeavesTheCursorAndRunsNothing) {
  auto run = vesk({"_echo-commune", "--force", kEchoSession, "velmo", "velmo-psyche"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("excerpt=missing"), std::string::npos) << run.out;
  EXPECT_EQ(cursor(), kEchoCursor);
  EXPECT_TRUE(excerpts().empty());
  EXPECT_FALSE(summary_call());
  EXPECT_TRUE(rows("velmo-psyche").empty());
}

TEST_F(EchoCommuneE2E, RefusedIdsChangeNothing) {
  write_transcript();
  const std::vector<std::vector<std::string>> refused = {
      {"_echo-commune", "../../../etc/passwd", "velmo", "velmo-psyche"},
      {"_echo-commune", kEchoSession, "velmo", "mallory-psyche"},
      {"_echo-commune", kEchoSession, "../velmo", "../velmo-psyche"},
  };
  for (const auto& args : refused) {
    auto run = vesk(args);
    EXPECT_EQ(run.code, 1) << args[1];
    EXPECT_EQ(run.err.rfind("ECHO-COMMUNE-INVALID: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1);
  }
  EXPECT_EQ(cursor(), kEchoCursor);
  EXPECT_TRUE(excerpts().empty());
  EXPECT_FALSE(summary_call());
}

// A failed summary loses nothing: the cursor stays, and the next run
// summarises the same span. No excerpt is left behind either way.
TEST_F(EchoCommuneE2E, FailedSummaryDeliversNothingAndLeavesTheSpanForTheNextRun) {
  write_transcript();
  write_text_file(record / "fail", "");
  write_text_file(record / "summary.json", "not json");
  auto run = vesk({"_echo-commune", kEchoSession, "velmo", "velmo-psyche"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find("summary_exit=1"), std::string::npos) << run.out;
  EXPECT_EQ(cursor(), kEchoCursor);
  EXPECT_TRUE(rows("velmo-psyche").empty());
  EXPECT_TRUE(excerpts().empty());

  // A summary that exits 0 but prints no result is no success either.
  fs::remove(record / "fail");
  run = vesk({"_echo-commune", kEchoSession, "velmo", "velmo-psyche"});
  EXPECT_EQ(cursor(), kEchoCursor);

  fs::remove(record / "summary.json");
  run = vesk({"_echo-commune", kEchoSession, "velmo", "velmo-psyche"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(cursor(), "1713600008");
  ASSERT_EQ(rows("velmo-psyche").size(), 1u);
  EXPECT_NE(rows("velmo-psyche")[0].body.find("Self wrote 2 lines."), std::string::npos);
  EXPECT_TRUE(excerpts().empty());
}

// A FIFO at the transcript's place is no transcript: the run ends at once
// (bounded here by the test), reads nothing and runs no summary.
TEST_F(EchoCommuneE2E, AFifoTranscriptIsNeverWaitedOn) {
  fs::create_directories(transcript_dir());
  ASSERT_EQ(::mkfifo((transcript_dir() / (kEchoSession + ".jsonl")).c_str(), 0600), 0);
  auto run = vesk({"_echo-commune", "--force", kEchoSession, "velmo", "velmo-psyche"});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("excerpt=io_err"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
  EXPECT_TRUE(excerpts().empty());
  EXPECT_FALSE(summary_call());
  EXPECT_TRUE(rows("velmo-psyche").empty());
}

}  // namespace
}  // namespace vesk::test
