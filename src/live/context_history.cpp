#include "live/context_history.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "common/veskery.hpp"
#include "road/deliver.hpp"

namespace vesk::live::context_history {
namespace {

using Json = nlohmann::ordered_json;

// Variables that would point git at another repository than the store.
constexpr std::array<std::string_view, 6> REPOSITORY_VARIABLES = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR", "GIT_NAMESPACE"};

subprocess::EnvList git_env() {
  subprocess::EnvList env;
  for (auto& [name, value] : subprocess::current_env()) {
    const bool dropped = std::find(REPOSITORY_VARIABLES.begin(), REPOSITORY_VARIABLES.end(), name) !=
                             REPOSITORY_VARIABLES.end() ||
                         name == "GIT_TERMINAL_PROMPT";
    if (!dropped) env.emplace_back(std::move(name), std::move(value));
  }
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  return env;
}

// Runs git to its end; none when it could not be started.
std::optional<subprocess::CapturedOutput> run_git(std::vector<std::string> args, const fs::path& dir) {
  auto cmd = git_command(std::move(args), dir);
  auto out = subprocess::run_captured(cmd);
  if (!out) return std::nullopt;
  return std::move(*out);
}

size_t count_lines(const std::string& text) {
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

}  // namespace

std::optional<PsycheStatus> parse_psyche_status(std::string_view text) {
  std::set<std::string> keys;
  bool repeated = false;
  const auto note_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  const Json doc = Json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false);
  if (repeated || doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto gen = doc.find("generation");
  const auto name = doc.find("session_name");
  const auto started = doc.find("last_started");
  if (gen == doc.end() || name == doc.end() || started == doc.end()) return std::nullopt;
  if (!gen->is_number_unsigned() || gen->get<uint64_t>() > UINT32_MAX) return std::nullopt;
  if (!name->is_string() || !started->is_string()) return std::nullopt;
  PsycheStatus status{static_cast<uint32_t>(gen->get<uint64_t>()), name->get<std::string>(),
                      started->get<std::string>()};
  if (const auto period = doc.find("period"); period != doc.end() && period->is_number_unsigned()) {
    status.period = period->get<uint64_t>();
  }
  return status;
}

std::optional<PsycheStatus> read_psyche_status(std::string_view self_id) {
  auto text = veskery::read_file(veskery::status_file(self_id));
  if (!text) return std::nullopt;
  return parse_psyche_status(*text);
}

std::string render_psyche_status(const PsycheStatus& status) {
  Json doc;
  doc["generation"] = status.generation;
  doc["session_name"] = status.session_name;
  doc["last_started"] = status.last_started;
  if (status.period != 0) doc["period"] = status.period;
  return doc.dump(2);
}

Status write_psyche_status(std::string_view self_id, const PsycheStatus& status) {
  return veskery::atomic_write_string(veskery::status_file(self_id), render_psyche_status(status));
}

subprocess::Command git_command(std::vector<std::string> args, std::optional<fs::path> cwd) {
  subprocess::Command cmd{"git", std::move(args), git_env(), std::move(cwd)};
  return subprocess::no_window(cmd);
}

void commit_psyche_history(const fs::path& psyche_dir, std::string_view self_id) {
  const uint32_t gen = [&] {
    auto status = read_psyche_status(self_id);
    return status ? status->generation : 1u;
  }();
  const std::string id(self_id);

  auto probe = subprocess::run_captured(git_command({"--version"}));
  if (!probe || probe->exit_code != 0) {
    std::error_code ec;
    if (fs::exists(veskery::ready_file(id), ec)) deliver::deliver_body(id, id + "-psyche", NO_GIT_WARNING);
    return;
  }

  std::error_code ec;
  if (!fs::exists(psyche_dir / ".git", ec)) run_git({"init", "--quiet"}, psyche_dir);
  // A failed init must never let the steps below commit into a repository
  // that happens to enclose the store.
  if (!fs::is_directory(psyche_dir / ".git", ec)) return;

  run_git({"add", "--", veskery::context_file(id).filename().native()}, psyche_dir);
  for (const std::string& name :
       {veskery::memory_file(id).filename().native(), veskery::psyche_log_file(id).filename().native()}) {
    if (fs::exists(psyche_dir / name, ec)) run_git({"add", "--", name}, psyche_dir);
  }

  size_t number = 1;
  if (auto log = run_git({"log", "--oneline", fmt::format("--grep={} g{} #", id, gen)}, psyche_dir)) {
    number = count_lines(log->stdout) + 1;
  }
  run_git({"commit", "--quiet", "--allow-empty-message", "-m", fmt::format("{} g{} #{}", id, gen, number)},
          psyche_dir);

  const std::string tag = fmt::format("{}-gen-{}", id, gen);
  auto listed = run_git({"tag", "-l", "--", tag}, psyche_dir);
  if (!listed || strings::is_blank(listed->stdout)) run_git({"tag", "--", tag}, psyche_dir);
}

}  // namespace vesk::live::context_history
