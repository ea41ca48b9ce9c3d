// Replacing a file that someone else owns and relies on (the user's settings,
// the session's environment file, an installed executable): the new content
// goes to a private temporary file beside the target, takes the mode the
// file must keep, reaches the disk, and is renamed over the target. A reader,
// or a process running the old executable, sees the old file or the new one,
// never a mix; a failure leaves the original as it was.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk::file_replace {

namespace fs = std::filesystem;

// The file a path names once its symbolic links are followed; the path itself
// when that cannot be computed (a missing target).
fs::path follow_links(const fs::path& path);

// Whether a replacement must survive a crash of the machine: Synced waits for
// the file and its directory entry to reach the disk; Unsynced leaves that to
// the kernel (for records that are rewritten often and cheap to lose).
enum class Durability { Synced, Unsynced };

// Writes `bytes` in place of `target` with permission bits `mode`.
Status replace(const fs::path& target, std::string_view bytes, mode_t mode, Durability durability);

// The name of the target a temporary file of `replace` was made for, from the
// temporary's name; none for any other name. One that a process ended
// during its write left behind is litter its target's owner may remove.
std::optional<std::string> target_of_temporary(std::string_view name);

// Whether only this user (or root) can change the file: a regular file, owned
// by this user or by root, writable by neither group nor others. Code or hook
// registrations taken from such a file cannot come from another user.
bool is_owner_only(const struct stat& st);

// Copies `source` in place of `target` with the source's permission bits less
// group and other write (and less set-id bits). The source must not be a
// link and must pass is_owner_only, judged on the file as opened, so nothing
// can be swapped in between. Works on the file of a running executable,
// which cannot be opened for writing.
Status copy_over(const fs::path& source, const fs::path& target);

// Both files read, and hold the same bytes.
bool same_content(const fs::path& a, const fs::path& b);

// Renames without replacing the target: 0, or -1 with errno (EEXIST when the
// target is there). A file system without that kind of rename gets a link
// and an unlink, which refuse a present target as well.
int move_no_replace(const fs::path& from, const fs::path& to);

// Moves a file its reader could not read out of the way, its bytes kept, so
// that its owner can write the file anew: to `aside`, or when a file set
// aside earlier holds that name, to `aside`.2, .3 and so on. The path it now
// has, or the error.
Result<fs::path> set_aside(const fs::path& file, const fs::path& aside);

}  // namespace vesk::file_replace
