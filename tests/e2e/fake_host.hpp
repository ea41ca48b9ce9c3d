// A fake home of the agent CLI for one test: its configuration directory
// (settings, projects with transcripts, plugin cache) and the session's
// environment file, with the variables a hook child gets from the host.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "e2e/vesk_run.hpp"

namespace vesk::test {

class FakeHost {
 public:
  FakeHost();

  const std::filesystem::path& home() const { return dir_.path(); }  // the user's $HOME
  std::filesystem::path config_dir() const;                        // $HOME/.claude
  std::filesystem::path settings_path() const;
  std::filesystem::path env_file() const;  // CLAUDE_ENV_FILE; its directory exists, the file not

  void write_settings(const std::string& json) const;
  // Settings whose env already names the built executable, as a user who ran
  // it before has them; a new host starts with these, so a SessionStart of
  // the built executable finds nothing to sync.
  void write_synced_settings() const;
  // <config>/projects/<encoded project dir>/<session>.jsonl with the given lines.
  std::filesystem::path write_transcript(const std::filesystem::path& project_dir, const std::string& session,
                                         const std::string& jsonl) const;
  // <config>/plugins/cache/<marketplace>/<plugin>/<version>/ with hooks/hooks.json.
  std::filesystem::path add_plugin_version(const std::string& version, const std::string& marketplace = "quelt",
                                           const std::string& plugin = "zna") const;

  // home_env(zna_home) plus HOME, CLAUDE_CONFIG_DIR and CLAUDE_ENV_FILE of this
  // host, with the host's session variables that a test process may carry
  // removed.
  ChildEnv env(const std::filesystem::path& zna_home) const;

 private:
  TempDir dir_;
};

}  // namespace vesk::test
