#include "live/context_history.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_lock.hpp"
#include "common/json_file.hpp"
#include "common/strings.hpp"
#include "common/veskery.hpp"
#include "road/deliver.hpp"

namespace vesk::live::context_history {
namespace {

using Json = nlohmann::ordered_json;

// The status record is a few fields: a larger file is damaged, as broken JSON is.
constexpr veskery::ReadLimits STATUS_LIMITS{64 * 1024, false};

// The store is the tool's own repository: nothing of the user's Git setup
// applies to it, so a hook, an fsmonitor, a signing program or an attribute
// filter configured for the user's own repositories never runs (or hangs)
// here, and a commit never fails for want of an identity. Git reads its
// default ignore and attributes files (under XDG_CONFIG_HOME or HOME) even
// without a global configuration, so both are named here: a `*.log` the user
// ignores everywhere must not refuse the store's log.
subprocess::EnvList git_env(const std::optional<fs::path>& cwd) {
  subprocess::EnvList env;
  for (auto& [name, value] : subprocess::current_env()) {
    if (!name.starts_with("GIT_")) env.emplace_back(std::move(name), std::move(value));
  }
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  // With the store's own `.git` gone, git must not find an enclosing repository.
  if (cwd) env.emplace_back("GIT_CEILING_DIRECTORIES", cwd->parent_path().native());
  return env;
}

std::vector<std::string> store_settings() {
  return {"-c", "core.hooksPath=/dev/null",
          "-c", "core.fsmonitor=false",
          "-c", "core.excludesFile=/dev/null",
          "-c", "core.attributesFile=/dev/null",
          "-c", "commit.gpgSign=false",
          "-c", "tag.gpgSign=false",
          "-c", fmt::format("user.name={}", STORE_AUTHOR_NAME),
          "-c", fmt::format("user.email={}", STORE_AUTHOR_EMAIL)};
}

// Runs git to its end (or its time limit); none when it could not be started.
std::optional<subprocess::CapturedOutput> run_git(std::vector<std::string> args, const fs::path& dir) {
  auto cmd = git_command(std::move(args), dir);
  auto out = subprocess::run_captured(cmd);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// A run that must succeed: its failure in one line.
Status git_step(std::string_view what, std::vector<std::string> args, const fs::path& dir) {
  const auto out = run_git(std::move(args), dir);
  if (!out) return Error(fmt::format("git {} could not be started", what));
  if (out->timed_out) return Error(fmt::format("git {} did not finish within {} s", what, GIT_TIME_LIMIT.count()));
  if (out->exit_code != 0) {
    std::string why(strings::trim(out->stderr.empty() ? out->stdout : out->stderr));
    if (const size_t nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
    return Error(fmt::format("git {} failed (exit {}): {}", what, out->exit_code, why));
  }
  return {};
}

size_t count_lines(const std::string& text) {
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

}  // namespace

std::optional<PsycheStatus> parse_psyche_status(std::string_view text) {
  // A key named twice leaves the record ambiguous: it is unreadable.
  const auto parsed = json_file::parse_noting_repeats(text);
  if (!parsed || !parsed->repeated_root_keys.empty() || !parsed->doc.is_object()) return std::nullopt;
  const Json& doc = parsed->doc;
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
  auto text = veskery::read_file(veskery::status_file(self_id), STATUS_LIMITS);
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
  std::vector<std::string> all = store_settings();
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  subprocess::Command cmd{"git", std::move(all), git_env(cwd), std::move(cwd)};
  cmd.time_limit = GIT_TIME_LIMIT;
  return subprocess::no_window(cmd);
}

bool is_store_repository(const fs::path& psyche_dir) {
  std::error_code ec;
  return fs::symlink_status(psyche_dir / ".git", ec).type() == fs::file_type::directory;
}

Result<StoreLock> lock_store() { return file_lock::FileLock::acquire(veskery::history_lock_file()); }

void tell_self_no_git(std::string_view self_id) {
  const std::string id(self_id);
  std::error_code ec;
  if (fs::exists(veskery::ready_file(id), ec)) deliver::deliver_body(id, id + "-psyche", NO_GIT_WARNING);
}

Status commit_psyche_history(const fs::path& psyche_dir, std::string_view self_id) {
  auto lock = lock_store();
  if (!lock) return lock.error();
  auto recorded = record_version(*lock, psyche_dir, self_id);
  if (!recorded && recorded.error().kind == ErrorKind::NotFound) tell_self_no_git(self_id);
  return recorded;
}

Status record_version(const StoreLock&, const fs::path& psyche_dir, std::string_view self_id) {
  const uint32_t gen = [&] {
    auto status = read_psyche_status(self_id);
    return status ? status->generation : 1u;
  }();
  const std::string id(self_id);

  auto probe = subprocess::run_captured(git_command({"--version"}));
  if (!probe || probe->timed_out || probe->exit_code != 0) {
    return Error("git could not run: no version was recorded", ErrorKind::NotFound);
  }

  std::error_code ec;
  if (!fs::exists(fs::symlink_status(psyche_dir / ".git", ec))) {
    if (auto made = git_step("init", {"init", "--quiet"}, psyche_dir); !made) return made;
  }
  // A link or a file named `.git` would have the steps below commit into
  // another repository.
  if (!is_store_repository(psyche_dir)) {
    return Error(fmt::format("{} is not a directory of the store; no version was recorded",
                             (psyche_dir / ".git").native()));
  }

  // A context file that is gone is recorded as removed when it was tracked;
  // one that never was is nothing to record.
  const std::string context = veskery::context_file(id).filename().native();
  if (fs::exists(fs::symlink_status(psyche_dir / context, ec))) {
    if (auto added = git_step("add", {"add", "--", context}, psyche_dir); !added) return added;
  } else if (auto removed = git_step("rm", {"rm", "--cached", "--quiet", "--ignore-unmatch", "--", context}, psyche_dir);
             !removed) {
    return removed;
  }
  for (const std::string& name :
       {veskery::memory_file(id).filename().native(), veskery::psyche_log_file(id).filename().native()}) {
    if (!fs::exists(psyche_dir / name, ec)) continue;
    if (auto added = git_step("add", {"add", "--", name}, psyche_dir); !added) return added;
  }

  // A save that changed nothing makes no commit, and that is no failure.
  const auto staged = run_git({"diff", "--cached", "--quiet"}, psyche_dir);
  if (!staged || staged->exit_code != 0) {
    size_t number = 1;
    if (auto log = run_git({"log", "--oneline", fmt::format("--grep={} g{} #", id, gen)}, psyche_dir)) {
      number = count_lines(log->stdout) + 1;
    }
    if (auto committed = git_step("commit",
                                  {"commit", "--quiet", "--allow-empty-message", "-m",
                                   fmt::format("{} g{} #{}", id, gen, number)},
                                  psyche_dir);
        !committed) {
      return committed;
    }
  }

  // No tag can be set while the store has no commit; a later save sets it.
  const std::string tag = fmt::format("{}-gen-{}", id, gen);
  auto listed = run_git({"tag", "-l", "--", tag}, psyche_dir);
  if (!listed || strings::is_blank(listed->stdout)) run_git({"tag", "--", tag}, psyche_dir);
  return {};
}

}  // namespace vesk::live::context_history
