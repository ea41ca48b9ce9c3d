/*
 * Takes a perch off the air by deleting its presence markers, then every message file in its
 * inbox, ignoring each failure; the record and spool are not touched.
 */
#include "road/soft_stop.hpp"

#include <system_error>

#include "common/veskery.hpp"

namespace vesk::soft_stop {

namespace fs = std::filesystem;

void soft_stop_perch(const fs::path& perch_dir, std::string_view /*id*/) {
  std::error_code ec;
  for (const fs::path& file : {veskery::ready_file_in(perch_dir), veskery::poison_file_in(perch_dir),
                               veskery::idle_ready_file_in(perch_dir), veskery::has_messages_file_in(perch_dir),
                               veskery::session_ended_file_in(perch_dir)}) {
    fs::remove(file, ec);
  }
  fs::directory_iterator it(veskery::inbox_dir_in(perch_dir), ec);
  // A missing or unreadable inbox ends the stop here, after the markers are already gone.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != veskery::INBOX_MESSAGE_EXTENSION) continue;
    // A directory that happens to end in ".msg" is not a message file.
    std::error_code type_ec;
    // symlink_status judges a link itself, so a link to a directory is removed like a file rather
    // than skipped.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    std::error_code rm_ec;
    fs::remove(p, rm_ec);
  }
}

}  // namespace vesk::soft_stop
