// Self's transcript found where the agent CLI keeps it, whatever the project
// is called and wherever the Bash tool has gone since: the path the host names
// in its hook input, or the folder it names after the project directory.
#include <nlohmann/json.hpp>

#include "echo_commune_fixture.hpp"
#include "support/hook_json.hpp"

namespace vesk::test {
namespace {

class SessionTranscript : public EchoCommuneE2E {
 protected:
  fs::path env_file() const { return scratch.path() / "session-env" / "sessionstart-hook-0.sh"; }

  // The project `name` under the scratch directory, with the transcript of
  // the session where the host keeps it and a subdirectory to `cd` into.
  fs::path project_named(const std::string& name) {
    const fs::path dir = scratch.path() / name;
    fs::create_directories(dir / "sub");
    write_text_file(home / "claude-config" / "projects" / veskery::encode_project_path(fs::canonical(dir)) /
                        (kEchoSession + ".jsonl"),
                    R"({"type":"user","timestamp":"2030-01-01T00:00:00Z","message":{"role":"user","content":"hi"}})"
                    "\n");
    fs::remove_all(veskery() / "velmo");
    fs::create_directories(env_file().parent_path());
    return dir;
  }

  ChildEnv hook_env(const fs::path& project_dir) const {
    ChildEnv e = env;
    e.set.emplace_back("CLAUDE_ENV_FILE", env_file().string());
    e.set.emplace_back("CLAUDE_PROJECT_DIR", project_dir.string());
    return e;
  }

  // The session's shell after the env file: what `$NAME` holds there.
  std::string shell_value(const std::string& name) const {
    const auto r = run("bash", {"-c", ". \"$1\" && printf %s \"$" + name + "\"", "_", env_file().string()}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  // Sets the perch up from the Bash tool's current directory, with the
  // variables the session's shell has.
  void setup_from(const fs::path& cwd) {
    ChildEnv e = env;
    e.set.emplace_back("VESK_SESSION_ID", shell_value("VESK_SESSION_ID"));
    e.set.emplace_back("VESK_TRANSCRIPT_PATH", shell_value("VESK_TRANSCRIPT_PATH"));
    const auto r = run_vesk({"setup", "velmo"}, e, {}, 20s, cwd);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::string excerpt_tag() {
    const auto r = vesk({"_echo-commune", "--force", kEchoSession, "velmo", "velmo-psyche"});
    const auto at = r.out.find("excerpt=");
    return at == std::string::npos ? r.out + r.err : r.out.substr(at, r.out.find(' ', at) - at);
  }
};

TEST_F(SessionTranscript, FoundForAnyProjectNameAfterACdFromTheProjectDirectory) {
  const std::string names[] = {
      "p\xF0\x9F\x98\x80\xC3\xA9 x",  // an emoji is two code units, é one
      std::string(230, 'L'),          // over 200 characters: cut, and a hash of the path
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    const fs::path dir = project_named(name);
    fs::remove(env_file());
    // The host's input names the Bash tool's directory; CLAUDE_PROJECT_DIR
    // stays the project's. An input without transcript_path makes the hook
    // work the folder out itself.
    nlohmann::json input = {{"session_id", kEchoSession}, {"cwd", (dir / "sub").string()},
                            {"hook_event_name", "SessionStart"}, {"source", "startup"}};
    const auto r = run_vesk({"plugin-session-start"}, hook_env(dir), input.dump(), 20s, dir / "sub");
    ASSERT_EQ(r.code, 0) << r.err;
    setup_from(dir / "sub");
    EXPECT_EQ(excerpt_tag(), "excerpt=ok");
  }
}

TEST_F(SessionTranscript, TheHostsOwnPathIsRecordedWithThePerchAtTheNextStart) {
  const fs::path dir = project_named("plain");
  // Set up before any start recorded a path, from a subdirectory whose own
  // folder holds no transcript.
  const auto made = run_vesk({"setup", "velmo"}, env, {}, 20s, dir / "sub");
  ASSERT_EQ(made.code, 0) << made.err;
  types::InfoJson record = *info("velmo");
  record.session_id = kEchoSession;
  write_text_file(info_path("velmo"), record.to_json_text());
  EXPECT_EQ(excerpt_tag(), "excerpt=missing");

  const fs::path transcript = home / "claude-config" / "projects" /
                              veskery::encode_project_path(fs::canonical(dir)) / (kEchoSession + ".jsonl");
  hook_json::Common common{kEchoSession, (dir / "sub").string(), transcript.string()};
  ChildEnv e = hook_env(dir);
  e.set.emplace_back("CLAUDE_PID", std::to_string(*info("velmo")->parent_pid));
  const auto r = run_vesk({"plugin-session-start"}, e, hook_json::session_start(common, "resume"), 20s, dir / "sub");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(info("velmo")->transcript_path, transcript.string());
  EXPECT_EQ(excerpt_tag(), "excerpt=ok");
}

}  // namespace
}  // namespace vesk::test
