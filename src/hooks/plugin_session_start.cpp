#include "hooks/plugin_session_start.hpp"

#include <fcntl.h>

#include <optional>
#include <string>

#include "common/fd.hpp"
#include "common/guard.hpp"
#include "common/types.hpp"
#include "hooks/auto_pick.hpp"
#include "hooks/claude_host.hpp"
#include "hooks/env_file.hpp"
#include "hooks/hook_reply.hpp"
#include "hooks/resume.hpp"
#include "hooks/settings_sync.hpp"
#include "hooks/version_trampoline.hpp"

namespace vesk::plugin_session_start {
namespace {

// The picker's block leaves at least this much of the output to the
// active-perch blocks that may follow it.
constexpr std::size_t kPickerShare = hook_reply::MAX_OUTPUT_BYTES / 2;

// Lines go to the end of the file: every earlier start of the session keeps
// its lines, and the shell applies the last value.
bool append(const std::string& lines) {
  const auto path = claude_host::env_file();
  if (!path) return false;
  const fd::UniqueFd file(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return false;
  (void)fd::write_all(file.get(), lines);
  return true;
}

std::string trim_final_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// One document on standard output, within the host's limit: the resume text
// alone is plain text; with the picker's block both go into one SessionStart
// context object, since the host would show a JSON line followed by text as
// raw text.
void answer(const hook_input::Parsed& input, hook_output::PerchLookup& lookup) {
  std::optional<std::string> pick;
  guard::swallow([&] { pick = auto_pick::auto_pick_context(input, lookup, kPickerShare); });
  std::vector<resume::Piece> pieces;
  guard::swallow([&] { pieces = resume::active_perch_pieces(lookup); });
  if (!pick) {
    const std::string text = resume::fit(pieces, hook_reply::MAX_OUTPUT_BYTES);
    if (!text.empty()) (void)hook_reply::print(text);
    return;
  }
  const std::string picker = trim_final_newlines(*pick);
  const auto joined = [&](std::string_view rest) {
    return rest.empty() ? picker : picker + "\n\n" + std::string(rest);
  };
  const auto printed = [&](std::string_view rest) { return hook_reply::printed_context_size("SessionStart", joined(rest)); };
  (void)hook_reply::print_context("SessionStart",
                                  joined(resume::fit_printed(pieces, hook_reply::MAX_OUTPUT_BYTES, printed)));
}

// Only a cleared or compacted session goes on in the process that owned its
// perches before. Any other start is a new host process (a new, resumed or
// forked session), which counts a perch as its own only by its pid and start
// time: a host that died without its SessionEnd leaves its pid to whichever
// process gets it next.
hook_output::OwnerMatch owner_match(const hook_input::Parsed& input) {
  const auto fields = input.fields({"source"});
  const auto source = fields ? fields->text("source") : std::nullopt;
  const bool same_process = source == "clear" || source == "compact";
  return same_process ? hook_output::OwnerMatch::PidWhereNoStartTime : hook_output::OwnerMatch::StartTimeRequired;
}

}  // namespace

int run() {
  // The order is fixed: the perches are linked before anything reads them,
  // and the settings sync reads what the trampoline wrote. The steps share
  // one listing of the perches, which the linking keeps current.
  guard::swallow([] { (void)write_env_vars(); });
  std::string text;
  guard::swallow([&] { text = hook_input::read_all_stdin(); });
  const hook_input::Parsed input(text);
  hook_output::PerchLookup lookup(owner_match(input));
  guard::swallow([&] { write_session_id(input); });
  std::vector<reorientation::SessionPerch> linked;
  guard::swallow([&] { linked = link_session_perches(input, lookup); });
  guard::swallow([] { version_trampoline::version_trampoline(); });
  guard::swallow([] { settings_sync::sync_settings_json(); });
  bool reoriented = false;
  guard::swallow([&] { reoriented = reorientation::inject_reorientation_if_needed(input, linked, lookup); });
  if (!reoriented) answer(input, lookup);
  return 0;
}

bool write_env_vars() {
  const auto exe = claude_host::executable_path();
  if (!exe) return false;
  return append(env_file::export_line("VESK", exe->native()) + env_file::export_line("LIVE", exe->native() + " live"));
}

void write_session_id(const hook_input::Parsed& input) {
  const auto session = input.session_id();
  // An id holding a character the shell treats within double quotes, or a
  // line break, is no session id the host gives: it is not exported.
  if (!session || session->find_first_of("\"\\$`\r\n") != std::string::npos) return;
  std::string lines = env_file::export_line("VESK_SESSION_ID", *session);
  if (const auto transcript = claude_host::session_transcript(input)) {
    lines += env_file::export_line("VESK_TRANSCRIPT_PATH", transcript->native());
  }
  (void)append(lines);
}

std::vector<reorientation::SessionPerch> link_session_perches(const hook_input::Parsed& input,
                                                              hook_output::PerchLookup& lookup) {
  const auto session = input.session_id();
  if (!session) return {};
  hook_output::SessionLink link{*session, lookup.host(), std::nullopt};
  if (const auto transcript = claude_host::session_transcript(input)) link.transcript_path = transcript->native();
  std::vector<reorientation::SessionPerch> out;
  for (const auto& [id, record] : hook_output::session_perches(*session, lookup)) {
    // The session runs in two host processes at once: the first keeps its
    // perch, and its listener, until it ends.
    if (lookup.held_elsewhere(record)) continue;
    out.push_back(reorientation::SessionPerch{id, record.session_id, record.state == types::PerchState::Live});
    lookup.relink(id, link);
  }
  return out;
}

}  // namespace vesk::plugin_session_start
