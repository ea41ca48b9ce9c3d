// `_echo-commune` as the wrapper starts it: the excerpt of Self's transcript,
// the summary run (a fake `claude` first on PATH), the cursor and the briefs.
#include <cstdlib>

#include "common/veskery.hpp"
#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

const std::string kUuid = "0b7e6c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kCursor = "1713600000";  // 2024-04-20T08:00:00Z

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

class EchoCommuneE2E : public PollE2E {
 protected:
  fs::path bin = scratch.path() / "bin";
  fs::path record = scratch.path() / "claude-record";
  fs::path project = scratch.path() / "project";

  void SetUp() override {
    PollE2E::SetUp();
    fs::create_directories(bin);
    fs::create_directories(record);
    fs::create_directories(project);
    fs::create_symlink(fs::path(VESK_TEST_HELPERS_DIR) / "fake-summary-claude", bin / "claude");
    const char* path = std::getenv("PATH");
    env.set.emplace_back("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.set.emplace_back("FAKE_CLAUDE_DIR", record.string());
    env.set.emplace_back("FAKE_CLAUDE_OUTPUT",
                         R"({"type":"result","is_error":false,"result":"Here.\n[[COMMUNE]]Self fixed the parser.[[/COMMUNE]]\n[[COMMUNE]]Tests & docs <next>.[[/COMMUNE]]"})");
    write_text_file(veskery() / "velmo" / "info.json",
                    record_json("velmo", "\"BUSY\"", kUuid, "live", ",\"cwd\":\"" + project.string() + "\""));
    write_text_file(veskery() / "velmo" / "ready", "");
    write_text_file(veskery() / "velmo" / ".last-commune-epoch", kCursor);
  }

  static std::string record_json(const std::string& id, const std::string& pid, const std::string& session,
                                 const std::string& state, const std::string& extra) {
    return "{\"vesk_id\":\"" + id + "\",\"started\":\"2026-01-01 00:00:00 PST\",\"mode\":\"listen\",\"pid\":" +
           pid + ",\"session_id\":\"" + session + "\",\"state\":\"" + state + "\"" + extra + "}";
  }

  fs::path transcript_dir() const {
    return home / "claude-config" / "projects" / veskery::encode_project_path(fs::canonical(project));
  }

  void write_transcript() {
    const std::string text =
        R"({"type":"user","timestamp":"2024-04-20T07:59:59Z","message":{"role":"user","content":"old news"}})" "\n"
        R"({"type":"user","timestamp":"2024-04-20T08:00:05.120Z","message":{"role":"user","content":"fix the parser"}})" "\n"
        R"({"type":"assistant","timestamp":"2024-04-20T08:00:06Z","message":{"content":[{"type":"tool_use","name":"Bash"}]}})" "\n"
        R"({"type":"user","timestamp":"2024-04-20T08:00:07Z","message":{"content":[{"type":"tool_result","content":"SECRET-TOOL-OUTPUT"}]}})" "\n"
        R"({"type":"assistant","timestamp":"2024-04-20T08:00:08Z","message":{"content":[{"type":"text","text":"parser fixed"}]}})" "\n"
        R"({"type":"system","timestamp":"2024-04-20T08:00:09Z","message":{}})" "\n";
    write_text_file(transcript_dir() / (kUuid + ".jsonl"), text);
  }

  std::vector<fs::path> excerpts() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "psyches" / "tracked", ec)) {
      if (e.path().filename().string().rfind("echo-input-", 0) == 0) found.push_back(e.path());
    }
    return found;
  }

  std::string cursor() const { return read_text_file(veskery() / "velmo" / ".last-commune-epoch"); }

  std::vector<spool::SpoolRow> rows(const std::string& id) const {
    if (!fs::exists(veskery() / id)) return {};
    auto got = spool::peek_all(id, veskery());
    return got ? *got : std::vector<spool::SpoolRow>{};
  }
};

TEST_F(EchoCommuneE2E, ForwardedRunExcerptsSummarisesAndDeliversInOrder) {
  write_transcript();
  env.set.emplace_back("VESK_SESSION_ID", "self-session-id");
  const auto before = veskery::now_epoch_secs();
  auto run = vesk({"_echo-commune", "--force", "--forward-to-self", kUuid, "velmo", "velmo-psyche"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("excerpt=ok"), std::string::npos) << run.out;

  // The excerpt: the conversation after the cursor, no tool traffic.
  const auto files = excerpts();
  ASSERT_EQ(files.size(), 1u);
  const auto excerpt = read_text_file(files[0]);
  const auto kept = lines_of(excerpt);
  ASSERT_EQ(kept.size(), 2u) << excerpt;
  EXPECT_NE(kept[0].find("fix the parser"), std::string::npos);
  EXPECT_NE(kept[1].find("parser fixed"), std::string::npos);
  EXPECT_EQ(excerpt.find("SECRET-TOOL-OUTPUT"), std::string::npos);
  EXPECT_EQ(excerpt.find("old news"), std::string::npos);
  EXPECT_EQ(excerpt.find("tool_use"), std::string::npos);

  // The cursor moved to now.
  EXPECT_GE(std::stoll(cursor()), before);

  // The summary run: exact arguments, in the context directory, guarded.
  EXPECT_EQ(lines_of(read_text_file(record / "args")),
            (std::vector<std::string>{"-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                                      "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                                      "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir",
                                      (home / "psyches" / "tracked").string(), "--add-dir",
                                      transcript_dir().string()}));
  EXPECT_EQ(read_text_file(record / "cwd"), fs::canonical(home / "psyches" / "tracked").string() + "\n");
  EXPECT_EQ(read_text_file(record / "env"), "VESK_SESSION_ID=<unset>\nVESK_ECHO_COMMUNE=1\n");
  EXPECT_NE(read_text_file(record / "stdin").find(files[0].string()), std::string::npos);

  // Two briefs, each to the Psyche and then to Self, the same envelope.
  const auto psyche = rows("velmo-psyche");
  const auto self = rows("velmo");
  ASSERT_EQ(psyche.size(), 2u);
  ASSERT_EQ(self.size(), 2u);
  EXPECT_EQ(psyche[0].from_id, "");
  EXPECT_EQ(self[0].from_id, "velmo-psyche");
  EXPECT_EQ(psyche[0].body, self[0].body);
  EXPECT_EQ(psyche[0].body.rfind(R"(<EVENT type="echo_commune" from="velmo-psyche" timestamp=")", 0), 0u);
  EXPECT_NE(psyche[0].body.find(">Self fixed the parser.</EVENT>"), std::string::npos);
  EXPECT_NE(psyche[1].body.find(">Tests &amp; docs &lt;next&gt;.</EVENT>"), std::string::npos);

  // The run counts as activity of Self in its project's agent-id file.
  EXPECT_NE(read_text_file(project / ".claude" / "LIVE_AGENT_IDS.json").find("\"velmo\""), std::string::npos);

  // A second run finds nothing new after the moved cursor: no summary run.
  fs::remove(record / "args");
  run = vesk({"_echo-commune", kUuid, "velmo", "velmo-psyche"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("lines=0"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(record / "args"));
  EXPECT_EQ(rows("velmo-psyche").size(), 2u);
}

TEST_F(EchoCommuneE2E, CadenceRunBriefsThePsycheOnly) {
  write_transcript();
  auto run = vesk({"_echo-commune", kUuid, "velmo", "velmo-psyche"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(rows("velmo-psyche").size(), 2u);
  EXPECT_TRUE(rows("velmo").empty());
}

TEST_F(EchoCommuneE2E, MissingTranscriptLeavesTheCursorAndRunsNothing) {
  auto run = vesk({"_echo-commune", "--force", kUuid, "velmo", "velmo-psyche"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("excerpt=missing"), std::string::npos) << run.out;
  EXPECT_EQ(cursor(), kCursor);
  EXPECT_TRUE(excerpts().empty());
  EXPECT_FALSE(fs::exists(record / "args"));
  EXPECT_TRUE(rows("velmo-psyche").empty());
}

TEST_F(EchoCommuneE2E, RefusedIdsChangeNothing) {
  write_transcript();
  const std::vector<std::vector<std::string>> refused = {
      {"_echo-commune", "../../../etc/passwd", "velmo", "velmo-psyche"},
      {"_echo-commune", kUuid, "velmo", "mallory-psyche"},
      {"_echo-commune", kUuid, "../velmo", "../velmo-psyche"},
  };
  for (const auto& args : refused) {
    auto run = vesk(args);
    EXPECT_EQ(run.code, 1) << args[1];
    EXPECT_EQ(run.err.rfind("ECHO-COMMUNE-INVALID: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1);
  }
  EXPECT_EQ(cursor(), kCursor);
  EXPECT_TRUE(excerpts().empty());
  EXPECT_FALSE(fs::exists(record / "args"));
}

TEST_F(EchoCommuneE2E, FailedSummaryDeliversNothingButKeepsTheCursorMoved) {
  write_transcript();
  env.set.emplace_back("FAKE_CLAUDE_EXIT", "3");
  env.set.emplace_back("FAKE_CLAUDE_OUTPUT", "not json");
  auto run = vesk({"_echo-commune", kUuid, "velmo", "velmo-psyche"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find("summary_exit=3"), std::string::npos) << run.out;
  EXPECT_NE(cursor(), kCursor);
  EXPECT_TRUE(rows("velmo-psyche").empty());
}

}  // namespace
}  // namespace vesk::test
