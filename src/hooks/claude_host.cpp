/*
 * Answers where the host CLI keeps its files and which paths it hands a hook, reading the
 * environment afresh on each call and treating an empty variable as unset. project_dir prefers
 * CLAUDE_PROJECT_DIR over the input's cwd. session_transcript builds on project_dir when the input
 * gives no absolute transcript_path.
 */
#include "hooks/claude_host.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "common/subprocess.hpp"
#include "common/veskery.hpp"

namespace vesk::claude_host {
namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

}  // namespace

fs::path settings_path() { return veskery::claude_config_dir() / "settings.json"; }

fs::path plugin_cache_dir() { return veskery::claude_plugins_dir() / "cache"; }

std::optional<fs::path> env_file() { return env_path("CLAUDE_ENV_FILE"); }

std::optional<fs::path> plugin_root() { return env_path("CLAUDE_PLUGIN_ROOT"); }

bool is_team_member() { return std::getenv("CLAUDE_CODE_TEAM_NAME") != nullptr; }

std::optional<fs::path> project_dir(const hook_input::Parsed& input) {
  // A relative CLAUDE_PROJECT_DIR is passed over and the input's cwd used instead.
  if (auto dir = env_path("CLAUDE_PROJECT_DIR"); dir && dir->is_absolute()) return dir;
  const auto fields = input.fields({"cwd"});
  if (!fields) return std::nullopt;
  const auto cwd = fields->text("cwd");
  if (!cwd || !fs::path(*cwd).is_absolute()) return std::nullopt;
  return fs::path(*cwd);
}

std::optional<fs::path> session_transcript(const hook_input::Parsed& input) {
  const auto fields = input.fields({"session_id", "transcript_path"});
  if (!fields) return std::nullopt;
  if (auto given = fields->text("transcript_path"); given && fs::path(*given).is_absolute()) return fs::path(*given);
  const auto session = fields->text("session_id");
  const auto project = project_dir(input);
  // The session id becomes a file name, so it must pass is_plain_component first.
  if (!session || !project || !veskery::is_plain_component(*session)) return std::nullopt;
  // The host names the folder after the real path of the directory.
  std::error_code ec;
  fs::path real = fs::canonical(*project, ec);
  // When canonical fails, for example because the directory is gone, the path as given is encoded
  // instead.
  if (ec) real = *project;
  return veskery::claude_projects_root() / veskery::encode_project_path(real) / (*session + ".jsonl");
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  const fs::path target = fs::read_symlink(subprocess::kSelfExeLink, ec);
  if (ec || target.empty()) return std::nullopt;
  std::string text = target.native();
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/vesk (deleted)" becomes "/opt/vesk". The strict size test keeps a target that is exactly
  // " (deleted)" unchanged.
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return fs::path(text);
}

}  // namespace vesk::claude_host
