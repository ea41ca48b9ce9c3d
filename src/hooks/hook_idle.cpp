/*
 * Handles the idle-notice hook: it reads the hook's stdin, finds the perch named by its session_id
 * and, for a live Self whose Psyche is ready, creates the Psyche's more-done sentinel or empties
 * an existing one. Both entry points run inside guard::swallow, and run returns 0 whatever
 * happens.
 */
#include "hooks/hook_idle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "common/fd.hpp"
#include "common/guard.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "hooks/hook_input.hpp"
#include "road/hook_output.hpp"

namespace vesk::hook_idle {
namespace {

namespace fs = std::filesystem;

bool echo_commune_running() {
  // The variable counts as set only when it is nonempty and valid UTF-8.
  const char* v = std::getenv("VESK_ECHO_COMMUNE");
  return v != nullptr && *v != '\0' && utf8::is_valid(v);
}

// Empties an existing sentinel in place and puts its times back, so the
// wrapper's reading of its age still counts from the first idle notice.
void empty_keeping_times(const fs::path& path) {
  const fd::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return;
  struct stat st {};
  // Only a nonempty regular file is truncated; an empty one is left alone, so its times stay as
  // they are.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  if (::ftruncate(file.get(), 0) != 0) return;
  // Truncating moved the modification time; the saved access and modification times are put back.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(file.get(), times);
}

void write_sentinel(const fs::path& path) {
  const fd::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // O_EXCL creates a new 0600 file; only an existing path goes on to be emptied, and any other
  // failure writes nothing.
  if (!created && errno == EEXIST) empty_keeping_times(path);
}

}  // namespace

int run() {
  guard::swallow([] {
    const std::string input = hook_input::read_all_stdin();
    const auto session = hook_input::session_id(input);
    if (!session) return;
    if (const auto id = hook_output::find_perch_by_session(*session)) write_more_done_sentinel(*id);
  });
  return 0;
}

void write_more_done_sentinel(std::string_view id) {
  guard::swallow([&] {
    if (echo_commune_running() || !veskery::is_plain_component(id)) return;
    const auto record = types::read_info(veskery::info_file(id));
    if (!record || record->state != types::PerchState::Live || record->session_id.empty()) return;
    // The Psyche's perch id is the Self's id with "-psyche" appended.
    const std::string psyche = std::string(id) + "-psyche";
    std::error_code ec;
    if (!fs::exists(veskery::ready_file(psyche), ec)) return;
    write_sentinel(veskery::more_done_file(psyche));
  });
}

}  // namespace vesk::hook_idle
