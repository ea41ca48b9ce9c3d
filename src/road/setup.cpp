#include "road/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/file_replace.hpp"
#include "common/posix_error.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/perch_stop.hpp"
#include "road/setup.hpp"
#include "road/hook_output.hpp"
#include "road/spool.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::setup {

namespace fs = std::filesystem;
namespace {

std::string resolve_session_id(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  const char* env = std::getenv("VESK_SESSION_ID");
  if (env != nullptr && *env != '\0' && utf8::is_valid(env)) return env;
  return veskery::generate_session_id();
}

Status make_private_dir(const fs::path& dir) {
  if (const int err = veskery::create_private_dirs(dir)) return PosixError(dir.native(), err);
  return {};
}

Status touch_private(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PosixError(path.native(), errno);
  ::close(fd);
  return {};
}

std::optional<std::string> forward_slash_cwd() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return veskery::to_forward_slash(cwd);
}

// The session's transcript as its SessionStart exported it, for a Self's
// perch of that very session: the Bash tool's directory may be anywhere in
// the project, and the transcript's folder is named after the project.
std::optional<std::string> session_transcript(const types::InfoJson& record) {
  const char* session = std::getenv("VESK_SESSION_ID");
  const char* transcript = std::getenv("VESK_TRANSCRIPT_PATH");
  if (session == nullptr || transcript == nullptr || record.session_id != session) return std::nullopt;
  if (!hook_output::is_self_state(record.state) || !utf8::is_valid(transcript)) return std::nullopt;
  if (!fs::path(transcript).is_absolute()) return std::nullopt;
  return std::string(transcript);
}

}  // namespace

types::PerchState setup_state(bool live, bool psyche) {
  if (psyche) return types::PerchState::Psyche;
  if (live) return types::PerchState::Live;
  return types::PerchState::Listener;
}

types::InfoJson fresh_record(const SetupOptions& options) {
  auto record = types::InfoJson::new_record(options.id, options.mode, 0, resolve_session_id(options.session_id),
                                            setup_state(options.live, options.psyche), process::get_parent_pid(),
                                            forward_slash_cwd());
  if (record.parent_pid) record.parent_start_time = process::start_time(*record.parent_pid);
  record.transcript_path = session_transcript(record);
  return record;
}

namespace {

// What set_aside_unreadable_record does once the record failed to read with
// `why`: only a damaged record is moved. One that could not be read for the
// moment (no descriptor left, an I/O error) may be sound, and is an error,
// so that no fresh record is written over it.
Result<std::optional<std::string>> set_aside_if_damaged(const fs::path& info, const Error& why) {
  if (why.kind == ErrorKind::NotFound) return std::optional<std::string>();
  if (why.kind != ErrorKind::InvalidData) return Error(fmt::format("the perch record cannot be read: {}", why.message));
  auto aside = file_replace::set_aside(info, veskery::unreadable_file(info, veskery::now_epoch_secs()));
  if (!aside) return Error(fmt::format("the perch record cannot be read, nor set aside: {}", aside.error().message));
  return std::optional<std::string>(
      fmt::format("the perch record {} could not be read; it is kept as {}", info.native(), aside->native()));
}

}  // namespace

Result<std::optional<std::string>> set_aside_unreadable_record(std::string_view id) {
  const fs::path info = veskery::info_file(id);
  auto record = types::read_info_checked(info);
  if (record) return std::optional<std::string>();
  return set_aside_if_damaged(info, record.error());
}

Result<types::InfoJson> setup_perch(const SetupOptions& options) {
  veskery::veskery_dir();  // created (private) when missing; stops the process on failure
  const fs::path dir = veskery::perch_dir(options.id);
  if (auto made = make_private_dir(dir); !made) return made.error();

  const fs::path info = veskery::info_file(options.id);
  const auto earlier = types::read_info_checked(info);
  if (!earlier) {
    auto aside = set_aside_if_damaged(info, earlier.error());
    if (!aside) return aside.error();
    if (*aside) std::fprintf(stderr, "SETUP: %s\n", (*aside)->c_str());
  }
  auto record = fresh_record(options);
  // Nobody listens yet: "BUSY" keeps the perch online while senders spool.
  record.pid = types::PidValue::Text("BUSY");
  if (options.keep_running_poll && earlier) {
    const auto pid = earlier->pid.number();
    if (pid && perch_stop::is_perch_process(*pid, options.id)) record.pid = earlier->pid;
  }
  if (earlier) record.project_history = earlier->project_history;
  // The repositories this perch is set up in let `list --here` find it later.
  types::remember_project_names(record.project_history, veskery_perches::derive_current_repo_names());

  if (auto written = types::write_info(info, record); !written) {
    return written.error();
  }
  // The spool exists before any sender needs it, so first senders never race
  // to create it.
  if (auto spool = spool::open(options.id, veskery::veskery_dir()); !spool) return spool.error();
  if (auto ready = touch_private(veskery::ready_file(options.id)); !ready) return ready.error();
  return record;
}

bool refused_perch_id(std::string_view tag, std::string_view id) {
  if (veskery::is_perch_id(id)) return false;
  std::fprintf(stderr, "%.*s: invalid perch id '%s'\n", static_cast<int>(tag.size()), tag.data(),
               utf8::lossy(id).c_str());
  return true;
}

int run_setup(const SetupOptions& options) {
  if (refused_perch_id("SETUP-INVALID", options.id)) return 1;
  auto record = setup_perch(options);
  if (!record) {
    std::fprintf(stderr, "SETUP-FAILED: %s\n", record.error().message.c_str());
    return 1;
  }
  std::printf("Perch %s ready (%s, mode %s)\n", options.id.c_str(),
              std::string(types::json_text(record->state)).c_str(), options.mode.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace vesk::setup
