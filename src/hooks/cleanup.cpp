#include "hooks/cleanup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/guard.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "hooks/handout_settle.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/hooks.hpp"
#include "road/hook_output.hpp"
#include "road/perch_stop.hpp"

namespace vesk::cleanup {
namespace {

namespace fs = std::filesystem;
using types::PerchState;

// The id goes into the needle as it is: a quote or a backslash would make
// the plain-text match hit other keys, or other sessions' records.
bool is_matchable(std::string_view session_id) {
  return !session_id.empty() && session_id.find_first_of("\"\\") == std::string_view::npos;
}

std::vector<fs::path> sorted_perch_dirs() {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(veskery::veskery_dir(), ec);
  if (ec) return dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && !entry_ec) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

void clean_perch(const fs::path& dir, const std::string& text, const std::optional<Ending>& ending) {
  const std::string id = dir.filename().string();
  const auto parsed = types::parse_info_json(text);
  if (parsed && parsed->state == PerchState::Psyche) return;
  if (ending && parsed && hook_output::is_held_elsewhere(*parsed, ending->host)) return;
  // The process goes before its files; a recorded pid that now names
  // someone else's process, or another perch's process of this tool, is left
  // alone (the check `stop` makes).
  if (const auto pid = process::get_pid_from_info(dir)) (void)perch_stop::kill_if_perch_process(*pid, id);
  if (!parsed || parsed->state == PerchState::Working) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    soft_stop::soft_stop_perch(dir, id);
    mark_session_ended(dir);
  }
  eprint_status_line("✖", fmt::format("CLEANED:{} (session cleanup)", id));
}

std::string choose_session_id(const CleanupSessionArgs& args, const std::optional<hook_input::Fields>& input) {
  if (args.session_id) return *args.session_id;
  if (input) {
    if (auto session = input->text("session_id")) return *session;
  }
  if (const char* env = std::getenv("VESK_SESSION_ID")) return env;
  return veskery::generate_session_id();
}

}  // namespace

int run(const CleanupSessionArgs& args) {
  guard::swallow([&] {
    // As the SessionEnd hook it has no argument and reads the ended session
    // from its input.
    std::optional<hook_input::Fields> input;
    if (!args.session_id) {
      const hook_input::Parsed parsed(hook_input::read_all_stdin());
      input = parsed.fields({"session_id", "reason"});
      // A hand-out the session's last hooks left awaiting is settled before
      // its perch stops: nothing later of this session can show it kept. A
      // clear goes on in the same process, whose next hooks still can.
      const bool clear = input && input->text("reason") == "clear";
      hooks::settle_at_end(parsed, clear ? handout_settle::Moment::TurnEnd : handout_settle::Moment::SessionEnd);
    }
    if (input && input->text("reason") == "clear") return;
    std::optional<Ending> ending;
    if (!args.session_id) ending = Ending{hook_output::host()};
    clean_session(choose_session_id(args, input), ending);
  });
  return 0;
}

void clean_session(std::string_view session_id, const std::optional<Ending>& ending) {
  guard::swallow([] { hook_output::clear_session_cache(); });
  if (!is_matchable(session_id)) return;
  const std::string needle = fmt::format("\"session_id\":\"{}\"", session_id);
  for (const auto& dir : sorted_perch_dirs()) {
    const auto text = veskery::read_file(veskery::info_file_in(dir), types::RECORD_LIMITS);
    if (!text || text->find(needle) == std::string::npos) continue;
    guard::swallow([&] { clean_perch(dir, *text, ending); });
  }
}

void mark_session_ended(const fs::path& perch_dir) {
  const int fd =
      ::open(veskery::session_ended_file_in(perch_dir).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

void eprint_status_line(std::string_view label, std::string_view text) {
  (void)fd::write_all(STDERR_FILENO, fmt::format("\x1b[36m{} {}\x1b[0m\n", label, text));
}

}  // namespace vesk::cleanup
