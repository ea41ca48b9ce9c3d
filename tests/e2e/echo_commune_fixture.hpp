// Shared ground for the echo-commune tests: a live Self whose transcript lies
// where the host keeps it, a commune cursor, and a fake `claude` first on PATH
// for the summary run.
#pragma once

#include <cstdlib>

#include "common/veskery.hpp"
#include "poll_fixture.hpp"

namespace vesk::test {

// Names the transcript file (`<id>.jsonl` under transcript_dir) and is also written as the
// record's session_id, so the run finds the transcript through the record it is given.
inline const std::string kEchoSession = "0b7e6c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b";
// Transcript lines stamped after this epoch count as new. The fixture's transcript puts exactly
// one conversation line before it, so that line must never reach an excerpt.
inline const std::string kEchoCursor = "1713600000";  // 2024-04-20T08:00:00Z

// Keeps only lines that end in '\n'. For example, "a\nb\n" gives {"a","b"}, "a\nb" gives {"a"},
// and an empty text gives no lines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Builds a live Self named velmo: a ready record whose cwd is the project, a commune cursor, and a
// fake `claude` that records each call under `record` and answers the summary run from
// `record/summary.json`.
class EchoCommuneE2E : public PollE2E {
 protected:
  // These default member initialisers are set before SetUp runs, and SetUp and every helper below
  // build their paths from them.
  fs::path bin = scratch.path() / "bin";
  fs::path record = scratch.path() / "claude-record";
  fs::path project = scratch.path() / "project";

  void SetUp() override {
    PollE2E::SetUp();
    fs::create_directories(bin);
    fs::create_directories(record);
    fs::create_directories(project);
    fs::create_symlink(fs::path(VESK_TEST_HELPERS_DIR) / "fake-claude", bin / "claude");
    const char* path = std::getenv("PATH");
    // Prepending `bin` makes `claude` resolve to the fake. When PATH is unset, "/usr/bin:/bin"
    // stands in.
    env.set.emplace_back("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.set.emplace_back("FAKE_CLAUDE_DIR", record.string());
    // Two [[COMMUNE]] blocks become two briefs. The second block holds '&', '<' and '>', so the
    // tests can check that they arrive escaped as &amp;, &lt; and &gt;.
    write_text_file(record / "summary.json",
                    R"({"type":"result","is_error":false,"result":"Here.\n[[COMMUNE]]Self fixed the parser.[[/COMMUNE]]\n[[COMMUNE]]Tests & docs <next>.[[/COMMUNE]]"})");
    // The pid "\"BUSY\"" is spliced in unquoted, so the record reads "pid":"BUSY". The extra text
    // adds a cwd pointing at the project, which is where the transcript directory is derived from.
    write_text_file(veskery() / "velmo" / "info.json",
                    record_json("velmo", "\"BUSY\"", kEchoSession, "live", ",\"cwd\":\"" + project.string() + "\""));
    write_text_file(veskery() / "velmo" / "ready", "");
    write_text_file(veskery() / "velmo" / ".last-commune-epoch", kEchoCursor);
  }

  // pid and extra go into the JSON as given, with no quoting or escaping. The caller must pass
  // valid JSON text, and extra must start with a comma or be empty.
  static std::string record_json(const std::string& id, const std::string& pid, const std::string& session,
                                 const std::string& state, const std::string& extra) {
    return "{\"vesk_id\":\"" + id + "\",\"started\":\"2026-01-01 00:00:00 PST\",\"mode\":\"listen\",\"pid\":" +
           pid + ",\"session_id\":\"" + session + "\",\"state\":\"" + state + "\"" + extra + "}";
  }

  fs::path transcript_dir() const {
    // fs::canonical throws if the project directory is missing, so this works only after SetUp has
    // created it.
    return home / "claude-config" / "projects" / veskery::encode_project_path(fs::canonical(project));
  }

  void write_transcript() {
    // Of these lines, only "fix the parser" and "parser fixed" are expected in an excerpt. "old
    // news" predates the cursor, the tool_use and tool_result lines are tool traffic, and the
    // system line carries no content.
    const std::string text =
        R"({"type":"user","timestamp":"2024-04-20T07:59:59Z","message":{"role":"user","content":"old news"}})" "\n"
        R"({"type":"user","timestamp":"2024-04-20T08:00:05.120Z","message":{"role":"user","content":"fix the parser"}})" "\n"
        R"({"type":"assistant","timestamp":"2024-04-20T08:00:06Z","message":{"content":[{"type":"tool_use","name":"Bash"}]}})" "\n"
        R"({"type":"user","timestamp":"2024-04-20T08:00:07Z","message":{"content":[{"type":"tool_result","content":"SECRET-TOOL-OUTPUT"}]}})" "\n"
        R"({"type":"assistant","timestamp":"2024-04-20T08:00:08Z","message":{"content":[{"type":"text","text":"parser fixed"}]}})" "\n"
        R"({"type":"system","timestamp":"2024-04-20T08:00:09Z","message":{}})" "\n";
    write_text_file(transcript_dir() / (kEchoSession + ".jsonl"), text);
  }

  std::vector<fs::path> excerpts() const {
    std::vector<fs::path> found;
    // With an error_code, a missing directory yields an empty list instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "psyches" / "tracked", ec)) {
      if (e.path().filename().string().rfind("echo-input-", 0) == 0) found.push_back(e.path());
    }
    return found;
  }

  // The fake CLI's record of the summary run (its arguments one "arg:" line
  // each, "cwd:", the variables, its input), if there was one.
  std::optional<std::string> summary_call() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(record / "calls", ec)) {
      const std::string text = read_text_file(e.path());
      // The "--model" argument line marks the summary run among all of the fake's recorded calls.
      // The first match in directory order is returned.
      if (text.find("\narg:--model\n") != std::string::npos) return text;
    }
    return std::nullopt;
  }

  std::string cursor() const { return read_text_file(veskery() / "velmo" / ".last-commune-epoch"); }

  std::vector<spool::SpoolRow> rows(const std::string& id) const {
    // An id with no directory gets no rows without calling peek_all, and a failed peek also counts
    // as no rows.
    if (!fs::exists(veskery() / id)) return {};
    auto got = spool::peek_all(id, veskery());
    return got ? *got : std::vector<spool::SpoolRow>{};
  }
};

}  // namespace vesk::test
