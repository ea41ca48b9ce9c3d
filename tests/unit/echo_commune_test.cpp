/*
 * Tests the echo commune step. A summary run of claude with the haiku model reads an excerpt of a
 * Self's transcript, briefs are taken from between [[COMMUNE]] markers in its JSON output, and
 * each brief is dispatched as an echo_commune event. The tests cover the payload text, the
 * dispatch order, the summary command and its environment, brief parsing, id checks at entry, and
 * the files involved: the cursor, the transcript path and reserved excerpt names. The dispatch
 * helper wraps dispatch_commune_markers with two callbacks that record each delivery in order,
 * tagged psyche: or self:.
 */
#include "live/wrapper/echo_commune.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/veskery.hpp"
#include "support/files.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace vesk::echo_commune {
namespace {

const std::string kUuid = "12345678-1234-1234-1234-123456789012";

// 33 bytes: the em dash in the note takes three bytes in UTF-8, and each of the other 30
// characters takes one.
TEST(EchoCommunePayload, NoteIsTheBriefsFixedText) { EXPECT_EQ(ECHO_COMMUNE_NOTE.size(), 33u); }

struct Delivery {
  std::string to, from, body;
  // Defaulted equality lets the forwarded case compare whole deliveries at once.
  bool operator==(const Delivery&) const = default;
};

// Psyche deliveries carry no sender, so from stays empty for them. forward decides whether each
// brief also goes to Self.
std::vector<Delivery> dispatch(const std::vector<std::string>& briefs, bool forward) {
  std::vector<Delivery> got;
  dispatch_commune_markers(
      "agent", "agent-psyche", briefs, "2026-05-14T12:00:00+00:00", forward,
      [&](std::string_view to, std::string_view body) { got.push_back({"psyche:" + std::string(to), "", std::string(body)}); },
      [&](std::string_view to, std::string_view from, std::string_view body) {
        got.push_back({"self:" + std::string(to), std::string(from), std::string(body)});
      });
  return got;
}

TEST(EchoCommuneDispatch, PsycheFirstThenSelfForEachBrief) {
  const auto one = dispatch({"hello"}, false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].to, "psyche:agent-psyche");
  // The body opens with the event tag from the psyche, carries the note attribute, and ends with
  // the brief as the element's text.
  EXPECT_EQ(one[0].body.rfind(R"(<EVENT type="echo_commune" from="agent-psyche")", 0), 0u);
  EXPECT_NE(one[0].body.find("note=\"Echo commune brief \u2014 auto-fired\""), std::string::npos);
  EXPECT_EQ(one[0].body.substr(one[0].body.size() - 14), ">hello</EVENT>");

  const auto forwarded = dispatch({"hello"}, true);
  ASSERT_EQ(forwarded.size(), 2u);
  // The forwarded copy goes to Self from the psyche, with the very body the psyche got.
  EXPECT_EQ(forwarded[1], (Delivery{"self:agent", "agent-psyche", forwarded[0].body}));

  const auto two = dispatch({"first", "", "second"}, true);
  std::vector<std::string> order;
  for (const auto& d : two) order.push_back(d.to);
  // Briefs go out in order, each to the psyche and then to Self. The empty brief in the middle
  // yields nothing.
  EXPECT_EQ(order, (std::vector<std::string>{"psyche:agent-psyche", "self:agent", "psyche:agent-psyche", "self:agent"}));
  EXPECT_NE(two[2].body.find(">second</EVENT>"), std::string::npos);
  // An empty brief is dropped entirely, even when forwarding is on.
  EXPECT_TRUE(dispatch({""}, true).empty());
  EXPECT_EQ(dispatch({"  "}, false).size(), 1u);  // blanks are a brief
  for (const auto& d : two) {
    std::string lower = d.body;
    // Every body names echo_commune in some letter case and starts with an EVENT tag.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower.find("echo_commune"), std::string::npos);
    EXPECT_EQ(d.body.rfind("<EVENT ", 0), 0u);
  }
}

TEST(EchoCommuneSummary, CommandOfTheSummaryRun) {
  test::ScopedEnv env;
  // The parent environment holds a session id and a guard of 0, so the test can see that both are
  // overridden.
  env.set("VESK_SESSION_ID", "self-session").set("VESK_ECHO_COMMUNE", "0");
  const auto cmd = build_haiku_command("/tmp/psyche-test-cwd", "/tmp/psyche-test-cwd", "/tmp/jsonl-parent");
  EXPECT_EQ(cmd.exe, "claude");
  EXPECT_EQ(cmd.cwd, std::filesystem::path("/tmp/psyche-test-cwd"));
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                                      "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                                      "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir",
                                      "/tmp/psyche-test-cwd", "--add-dir", "/tmp/jsonl-parent"}));
  // The child's environment must not carry the session id, and must hold the guard exactly once,
  // set to 1.
  size_t guards = 0;
  for (const auto& [name, value] : cmd.env) {
    EXPECT_NE(name, "VESK_SESSION_ID");
    if (name == "VESK_ECHO_COMMUNE") {
      ++guards;
      EXPECT_EQ(value, "1");
    }
  }
  EXPECT_EQ(guards, 1u);
  // The instructions name the excerpt file and the marker the output is parsed for.
  const std::string text = summary_instructions("/x/echo-input-5.jsonl");
  EXPECT_NE(text.find("/x/echo-input-5.jsonl"), std::string::npos);
  EXPECT_NE(text.find("[[COMMUNE]]"), std::string::npos);
}

TEST(EchoCommuneSummary, BriefsFromTheJsonResult) {
  using V = std::vector<std::string>;
  const struct {
    std::string output;
    std::optional<V> briefs;  // none: the summary failed, and its span is tried again
  } cases[] = {
      {R"({"type":"result","is_error":false,"result":"[[COMMUNE]]one[[/COMMUNE]] x [[COMMUNE]]two\nlines[[/COMMUNE]]"})",
       V{"one", "two\nlines"}},
      {R"({"result":"[[REPLY]]no[[/REPLY]][[COMMUNE]]yes[[/COMMUNE]]"})", V{"yes"}},
      {R"({"result":"no markers at all"})", V{}},
      {R"({"is_error":true,"result":"[[COMMUNE]]error text[[/COMMUNE]]"})", std::nullopt},
      {R"({"result":42})", std::nullopt},
      {"[[COMMUNE]]not json[[/COMMUNE]]", std::nullopt},
      {"", std::nullopt},
  };
  // Only text inside [[COMMUNE]] pairs counts, and other markers are ignored. A result without
  // markers is a success with no briefs. An error flag, a non-string result, text that is not
  // JSON, or empty output each give nullopt.
  for (const auto& c : cases) EXPECT_EQ(briefs_from_output(c.output), c.briefs) << c.output;
}

TEST(EchoCommuneIds, CheckedAtEntry) {
  // A uuid-shaped session id passes, together with a psyche id equal to the Self id plus -psyche.
  EXPECT_TRUE(check_ids(kUuid, "velmo", "velmo-psyche").ok());
  const struct {
    std::string uuid, self, psyche;
  } refused[] = {
      {"../../etc/passwd", "velmo", "velmo-psyche"},
      {"--force", "velmo", "velmo-psyche"},
      {kUuid, "velmo", "other-psyche"},
      {kUuid, "velmo", "velmo"},
      {kUuid, "../x", "../x-psyche"},
      {kUuid, "", "-psyche"},
  };
  // Refused: a path or an option in place of the uuid, a psyche id not derived from the Self id,
  // and Self ids that contain .. or are empty.
  for (const auto& r : refused) EXPECT_FALSE(check_ids(r.uuid, r.self, r.psyche).ok()) << r.uuid << r.self << r.psyche;
}

TEST(EchoCommuneFiles, CursorTranscriptAndExcerptName) {
  test::ScopedHome home;
  test::ScopedEnv env;
  env.set("CLAUDE_CONFIG_DIR", (home.path() / "claude-config").string());
  // With no cursor file the cursor reads as 0.
  EXPECT_EQ(read_cursor("velmo"), 0);
  const auto cursor_file = home.path() / "veskery" / "velmo" / ".last-commune-epoch";
  for (const auto& [text, want] : std::vector<std::pair<std::string, int64_t>>{
           {"1713600000", 1713600000}, {"1713600000\n", 1713600000}, {"", 0}, {"abc", 0}, {"12x", 0}}) {
    test::write_text_file(cursor_file, text);
    EXPECT_EQ(read_cursor("velmo"), want) << text;
  }

  // The folder is named after the real path of Self's directory.
  test::TempDir project;
  std::filesystem::create_directories(project.path() / "real.dir");
  std::filesystem::create_directory_symlink(project.path() / "real.dir", project.path() / "link");
  EXPECT_EQ(transcript_path("velmo", kUuid), std::nullopt);  // no record
  test::write_perch(home.path(), "velmo",
                    test::record_json("velmo", "1", kUuid, "live",
                                      ",\"cwd\":\"" + (project.path() / "link").string() + "\""));
  // The key is the canonical cwd with every byte that is not a letter or digit turned into '-'.
  // For example, /a/real.dir becomes -a-real-dir.
  const auto real = std::filesystem::canonical(project.path() / "real.dir").string();
  std::string key = real;
  for (char& c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  // The transcript is expected at CLAUDE_CONFIG_DIR/projects/<key>/<uuid>.jsonl.
  EXPECT_EQ(transcript_path("velmo", kUuid),
            home.path() / "claude-config" / "projects" / key / (kUuid + ".jsonl"));
  test::write_perch(home.path(), "velmo",
                    test::record_json("velmo", "1", kUuid, "live", ",\"cwd\":\"/no/such/dir\""));
  // A recorded cwd that does not exist cannot be resolved, so there is no path.
  EXPECT_EQ(transcript_path("velmo", kUuid), std::nullopt);

  // Two runs in one second get two files.
  const auto first = reserve_excerpt_file(1000);
  // A second reservation in the same second takes the next number instead of reusing the first
  // file.
  const auto second = reserve_excerpt_file(1000);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->filename(), "echo-input-1000.jsonl");
  EXPECT_EQ(second->filename(), "echo-input-1001.jsonl");
  EXPECT_EQ(first->parent_path(), veskery::psyche_dir());
}

}  // namespace
}  // namespace vesk::echo_commune
