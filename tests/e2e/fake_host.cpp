/*
 * Builds the fake agent-CLI home that a test's child processes see, all of it beneath one
 * temporary directory. The constructor creates the session-env directory and writes settings that
 * already name the built executable. Every path accessor derives from home() through config_dir(),
 * so transcripts, plugin versions and the environment file land under that one tree. env() turns
 * home_env into the environment a hook child gets, pointing it at this host and dropping the
 * session variables the test process may carry.
 */
#include "e2e/fake_host.hpp"

#include <algorithm>

#include "common/veskery.hpp"
#include "support/files.hpp"

namespace vesk::test {

namespace fs = std::filesystem;

FakeHost::FakeHost() {
  // Only the file's parent directory is made; the environment file itself is left for the code
  // under test to write.
  fs::create_directories(env_file().parent_path());
  write_synced_settings();
}

void FakeHost::write_synced_settings() const {
  // canonical gives an absolute path with symlinks resolved and throws if the built executable
  // does not exist.
  const std::string exe = fs::canonical(VESK_BINARY).string();
  // LIVE is the same path followed by " live", so both entries name the executable being tested.
  write_settings(R"({"env":{"VESK":")" + exe + R"(","LIVE":")" + exe + R"( live"}})");
}

fs::path FakeHost::config_dir() const { return home() / ".claude"; }

fs::path FakeHost::settings_path() const { return config_dir() / "settings.json"; }

fs::path FakeHost::env_file() const { return config_dir() / "session-env" / "host-session" / "sessionstart-hook-0.sh"; }

void FakeHost::write_settings(const std::string& json) const { write_text_file(settings_path(), json); }

fs::path FakeHost::write_transcript(const fs::path& project_dir, const std::string& session,
                                    const std::string& jsonl) const {
  // The project directory becomes a single encoded path component, with the session id as the file
  // name.
  const fs::path path =
      config_dir() / "projects" / veskery::encode_project_path(project_dir) / (session + ".jsonl");
  write_text_file(path, jsonl);
  return path;
}

fs::path FakeHost::add_plugin_version(const std::string& version, const std::string& marketplace,
                                      const std::string& plugin) const {
  const fs::path dir = config_dir() / "plugins" / "cache" / marketplace / plugin / version;
  write_text_file(dir / "hooks" / "hooks.json", "{\"hooks\":{}}");
  return dir;
}

ChildEnv FakeHost::env(const fs::path& zna_home) const {
  ChildEnv e = home_env(zna_home);
  // Drops any CLAUDE_CONFIG_DIR that home_env set, so the one pushed below is the only entry a
  // child sees.
  e.set.erase(std::remove_if(e.set.begin(), e.set.end(),
                             [](const auto& kv) { return kv.first == "CLAUDE_CONFIG_DIR"; }),
              e.set.end());
  e.set.push_back({"HOME", home().string()});
  e.set.push_back({"CLAUDE_CONFIG_DIR", config_dir().string()});
  e.set.push_back({"CLAUDE_ENV_FILE", env_file().string()});
  // These are removed so that variables inherited from a real host session cannot leak into the
  // hook under test.
  for (const char* name : {"CLAUDE_PLUGIN_ROOT", "CLAUDE_CODE_TEAM_NAME", "CLAUDE_PID", "CLAUDE_CODE_SESSION_ID",
                           "CLAUDE_PROJECT_DIR", "VESK_ECHO_COMMUNE"}) {
    e.unset.push_back(name);
  }
  return e;
}

}  // namespace vesk::test
