#include "hooks/plugin_session_start.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/guard.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "hooks/auto_pick.hpp"
#include "hooks/claude_host.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/hook_reply.hpp"
#include "hooks/reorientation.hpp"
#include "hooks/resume.hpp"
#include "hooks/settings_sync.hpp"
#include "hooks/version_trampoline.hpp"
#include "road/hook_output.hpp"

namespace vesk::plugin_session_start {
namespace {

// Lines go to the end of the file: every earlier start of the session keeps
// its lines, and the shell applies the last value.
fd::UniqueFd open_env_file() {
  const auto path = claude_host::env_file();
  if (!path) return fd::UniqueFd();
  return fd::UniqueFd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

std::string trim_final_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// One document on standard output: the resume text alone is plain text; with
// the picker's block both go into one SessionStart context object, since the
// host would show a JSON line followed by text as raw text.
void answer(const hook_input::Parsed& input, hook_output::PerchLookup& lookup) {
  std::optional<std::string> pick;
  guard::swallow([&] { pick = auto_pick::auto_pick_context(input, lookup); });
  std::string resume_text;
  guard::swallow([&] { resume_text = resume::render_active_perch_context(lookup); });
  if (!pick) {
    if (!resume_text.empty()) (void)hook_reply::print(resume_text);
    return;
  }
  std::string context = trim_final_newlines(*pick);
  if (!resume_text.empty()) context += "\n\n" + resume_text;
  (void)hook_reply::print_context("SessionStart", context);
}

}  // namespace

int run() {
  // The order is fixed: the snapshot reads the record before the refresh
  // rewrites it, and the settings sync reads what the trampoline wrote. The
  // steps share one listing of the perches, which the refresh keeps current.
  hook_output::PerchLookup lookup;
  guard::swallow([] { (void)write_env_vars(); });
  std::string text;
  guard::swallow([&] { text = hook_input::read_all_stdin(); });
  const hook_input::Parsed input(text);
  guard::swallow([&] { write_session_id(input); });
  std::optional<std::string> prior;
  guard::swallow([&] { prior = snapshot_prior_session_id(input, lookup); });
  guard::swallow([&] { refresh_info_json_session_id(input, lookup); });
  guard::swallow([] { version_trampoline::version_trampoline(); });
  guard::swallow([] { settings_sync::sync_settings_json(); });
  bool reoriented = false;
  guard::swallow([&] { reoriented = reorientation::inject_reorientation_if_needed(input, prior, lookup); });
  if (!reoriented) answer(input, lookup);
  return 0;
}

bool is_export_safe(std::string_view text) { return text.find_first_of("\"\\$`\r\n") == std::string_view::npos; }

bool write_env_vars() {
  const auto exe = claude_host::executable_path();
  if (!exe || !is_export_safe(exe->native())) return false;
  const fd::UniqueFd file = open_env_file();
  if (!file) return false;
  (void)fd::write_all(file.get(), fmt::format("export VESK=\"{}\"\n", exe->native()));
  (void)fd::write_all(file.get(), fmt::format("export LIVE=\"{} live\"\n", exe->native()));
  return true;
}

void write_session_id(const hook_input::Parsed& input) {
  const auto session = input.session_id();
  if (!session || !is_export_safe(*session)) return;
  const fd::UniqueFd file = open_env_file();
  if (file) (void)fd::write_all(file.get(), fmt::format("export VESK_SESSION_ID=\"{}\"\n", *session));
}

std::optional<std::string> snapshot_prior_session_id(const hook_input::Parsed& input, hook_output::PerchLookup& lookup) {
  if (!input.session_id()) return std::nullopt;
  // Only the parent-process match: the session lookup would take that same
  // perch on a new id and overwrite the very value read here.
  const auto perch = hook_output::find_perch_by_parent_pid(lookup);
  if (!perch) return std::nullopt;
  const auto record = types::read_info(veskery::info_file(*perch));
  if (!record || record->session_id.empty()) return std::nullopt;
  return record->session_id;
}

void refresh_info_json_session_id(const hook_input::Parsed& input, hook_output::PerchLookup& lookup) {
  const auto session = input.session_id();
  if (!session) return;
  auto perch = hook_output::find_perch_by_session(*session, lookup);
  if (!perch) perch = hook_output::find_perch_by_parent_pid(lookup);
  if (perch) lookup.patch_session_id(*perch, *session);
}

}  // namespace vesk::plugin_session_start
