/*
 * Shared start-up and probing for the Spine and the Touch. start_as checks both ids, takes the
 * perch's run lock without waiting, and only then claims the perch, so a second process never
 * overwrites a running one's record. The caller keeps the returned lock for its whole run.
 * holds_run_lock, is_ready and running_instance let other processes look at such a perch from
 * outside.
 */
#include "live/supervisor_perch.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/veskery.hpp"
#include "live/live_ids.hpp"
#include "live/start.hpp"
#include "road/poll.hpp"
#include "road/setup.hpp"

namespace vesk::live::supervisor_perch {

std::string spine_id_for(std::string_view id) { return fmt::format("{}-spine", id); }
std::string touch_id_for(std::string_view id) { return fmt::format("{}-touch", id); }

// setup_perch gets a freshly generated session id. Its record then has its state and pid replaced
// by those of the calling process before it is written back.
Status claim_perch(std::string_view perch_id, types::PerchState state) {
  setup::SetupOptions options;
  options.id = std::string(perch_id);
  options.session_id = veskery::generate_session_id();
  auto record = setup::setup_perch(options);
  if (!record) return record.error();
  record->state = state;
  record->pid = types::PidValue::Number(static_cast<uint32_t>(::getpid()));
  return types::write_info(veskery::info_file(perch_id), *record);
}

std::optional<file_lock::FileLock> start_as(std::string_view tag, std::string_view spine_id,
                                            std::string_view touch_id, std::string_view own_id,
                                            types::PerchState state) {
  for (const auto id : {spine_id, touch_id}) {
    if (!live_ids::check_id(tag, id, /*as_argument=*/true)) return std::nullopt;
  }
  auto lock = file_lock::FileLock::try_acquire(veskery::supervisor_lock_file(own_id));
  if (!lock) {
    live_ids::print_error(tag, lock.error().message);
    return std::nullopt;
  }
  // An empty value means that another process holds the lock; an error was already handled above.
  if (!*lock) {
    live_ids::print_error(tag, fmt::format("{} already runs; this one ends", own_id));
    return std::nullopt;
  }
  if (auto claimed = claim_perch(own_id, state); !claimed) {
    live_ids::print_error(tag, claimed.error().message);
    return std::nullopt;
  }
  return std::move(*lock);
}

bool holds_run_lock(std::string_view perch_id) {
  auto lock = file_lock::FileLock::try_acquire(veskery::supervisor_lock_file(perch_id));
  // A probe that gets the lock releases it on return. An error counts as held, since it cannot be
  // told.
  return !lock || !*lock;
}

bool is_ready(std::string_view perch_id) {
  std::error_code ec;
  return std::filesystem::exists(veskery::ready_file(perch_id), ec);
}

std::optional<uint32_t> running_instance(std::string_view perch_id, std::string_view command) {
  const auto pid = process::get_pid_from_info(veskery::perch_dir(perch_id));
  if (!pid) return std::nullopt;
  // A recorded pid whose process is gone, or was reused by another program, yields none.
  if (!start::is_process_started_as(*pid, command, perch_id)) return std::nullopt;
  return pid;
}

}  // namespace vesk::live::supervisor_perch
