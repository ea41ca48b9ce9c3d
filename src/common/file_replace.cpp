/*
 * Writes a file's new content to a hidden temporary beside it, sets its mode, optionally syncs it
 * and renames it over the target, removing the temporary on any failure. replace and copy_over
 * both go through that path and differ only in how they fill the temporary. The other functions
 * are helpers for such files: mapping a temporary's name back to its target, comparing two files
 * byte for byte, and moving a file aside without overwriting anything.
 */
#include "common/file_replace.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/posix_error.hpp"

namespace vesk::file_replace {
namespace {

Error io_error(const fs::path& path, int err) { return PosixError(path.native(), err); }

// A temporary file is ".<target>" and this, its Xs made unique by mkostemp.
constexpr std::string_view TEMPORARY_SUFFIX = ".XXXXXX";

// The temporary file, `fill`ed, takes the mode, reaches the disk and is
// renamed over the target; any failure removes it.
template <class Fill>
Status replace_with(const fs::path& target, mode_t mode, Durability durability, Fill fill) {
  const fs::path dir = target.parent_path();
  // For /d/settings.json the template is /d/.settings.json.XXXXXX; mkostemp rewrites the Xs inside
  // tmpl itself, so tmpl then holds the real temporary name.
  std::string tmpl = (dir / ("." + target.filename().native() + std::string(TEMPORARY_SUFFIX))).native();
  fd::UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!out) return io_error(tmpl, errno);
  const fs::path tmp = tmpl;
  Status done = fill(out.get());
  // The mask keeps the permission and set-id bits and drops the file-type bits; fchmod on the open
  // descriptor also overrides the umask applied at creation.
  if (done && ::fchmod(out.get(), mode & 07777) != 0) done = io_error(tmp, errno);
  if (done && durability == Durability::Synced && ::fsync(out.get()) != 0) done = io_error(tmp, errno);
  out.reset();
  if (done && ::rename(tmp.c_str(), target.c_str()) != 0) done = io_error(target, errno);
  // The target is untouched unless the rename succeeded, so removing the temporary leaves
  // everything as it was before the call.
  if (!done) {
    ::unlink(tmp.c_str());
    return done;
  }
  // This runs only after the rename, because it is the directory entry, now naming the new file,
  // that must reach the disk.
  if (durability == Durability::Synced) fd::sync_dir(dir);
  return {};
}

}  // namespace

std::optional<std::string> target_of_temporary(std::string_view name) {
  // Only the length, the leading dot and the dot before the six-character suffix are checked.
  // Example: ".settings.json.a1B2c3" has 21 characters and a '.' at index 14, and yields
  // "settings.json".
  if (name.size() < 2 + TEMPORARY_SUFFIX.size() || name.front() != '.' ||
      name[name.size() - TEMPORARY_SUFFIX.size()] != '.') {
    return std::nullopt;
  }
  return std::string(name.substr(1, name.size() - 1 - TEMPORARY_SUFFIX.size()));
}

fs::path follow_links(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return ec ? path : real;
}

Status replace(const fs::path& target, std::string_view bytes, mode_t mode, Durability durability) {
  return replace_with(target, mode, durability, [&](int fd) -> Status {
    if (!fd::write_all(fd, bytes)) return io_error(target, errno ? errno : EIO);
    return {};
  });
}

bool is_owner_only(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Status copy_over(const fs::path& source, const fs::path& target) {
  // O_NONBLOCK: a FIFO planted at the path is refused, not waited on.
  const fd::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) return io_error(source, errno);
  if (!is_owner_only(st)) {
    return Error(fmt::format("{}: not a regular file that only its owner (you or root) can change", source.native()),
                 ErrorKind::InvalidData);
  }
  // 0755 drops group and other write and all set-id and sticky bits: a source with mode 04775 is
  // installed as 0755.
  const mode_t mode = st.st_mode & 0755;
  return replace_with(target, mode, Durability::Synced, [&](int fd) -> Status {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_error(source, errno);
      if (n == 0) return {};
      if (!fd::write_all(fd, std::string_view(buf, static_cast<size_t>(n)))) return io_error(target, errno ? errno : EIO);
    }
  });
}

bool same_content(const fs::path& a, const fs::path& b) {
  const fd::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  const fd::UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat sa {}, sb {};
  if (!fa || !fb || ::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return false;
  if (sa.st_size != sb.st_size) return false;
  // Reads of a regular file return what was asked short of its end.
  static constexpr size_t kChunk = 1 << 16;
  std::string ba(kChunk, '\0'), bb(kChunk, '\0');
  for (;;) {
    const ssize_t na = ::read(fa.get(), ba.data(), kChunk);
    const ssize_t nb = ::read(fb.get(), bb.data(), kChunk);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only a missing flag or syscall leads to the fallback. link refuses an existing target with
  // EEXIST, just as the flagged rename does.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  (void)::unlink(from.c_str());
  return 0;
}

Result<fs::path> set_aside(const fs::path& file, const fs::path& aside) {
  // A hundred set aside in one second is damage enough to stop at.
  for (int n = 1; n <= 100; ++n) {
    // For aside "x.bad" the names tried are x.bad, then x.bad.2, up to x.bad.100; any error other
    // than EEXIST ends the search at once.
    const fs::path to = n == 1 ? aside : fs::path(fmt::format("{}.{}", aside.native(), n));
    if (move_no_replace(file, to) == 0) return to;
    if (errno != EEXIST) return io_error(file, errno);
  }
  return Error(fmt::format("{}: could not be set aside: {} and 99 more names are taken", file.native(), aside.native()),
               ErrorKind::Io);
}

}  // namespace vesk::file_replace
