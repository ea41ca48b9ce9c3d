/*
 * Finds, reads, moves and announces the notes a Self agent leaves in its project's drop directory.
 * Paths come from drop_file_path, built on the project that project_dir_of gives. scan_drop_files
 * lists the regular ones under their announced text, and DropAnnouncer::due filters that list by
 * what it remembers. take_drop and put_back_drop shift a file to and from its taken name while it
 * is fed. The scan and the read look at the name itself, with lstat or O_NOFOLLOW, so a link there
 * is neither announced nor read.
 */
#include "road/drop_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/file_replace.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"

namespace vesk::drop_files {

fs::path drop_dir(const fs::path& project_dir) { return veskery::project_claude_dir(project_dir); }

namespace {

// With an empty self id this yields just the suffix "-<kind>.md", which names_drop_of_kind matches
// on.
std::string drop_file_name(std::string_view self_id, std::string_view kind) {
  return fmt::format("{}-{}.md", self_id, kind);
}

}  // namespace

fs::path taken_drop_path(const fs::path& drop) { return fs::path(drop.native() + ".taken"); }

Status take_drop(const fs::path& drop) {
  if (!is_regular_drop(drop)) {
    // A name that exists as something other than a regular file (access still finds it) gives
    // InvalidData; otherwise access's own errno is reported, and ENOENT becomes NotFound.
    const int err = errno == 0 || ::access(drop.c_str(), F_OK) == 0 ? EINVAL : errno;
    return Error(fmt::format("{}: {}", drop.native(), err == EINVAL ? "not a regular file" : std::strerror(err)),
                 err == ENOENT ? ErrorKind::NotFound : ErrorKind::InvalidData);
  }
  // The move never overwrites, so an older taken copy still in place makes it fail; ENOENT here
  // means the drop went away after the check.
  if (file_replace::move_no_replace(drop, taken_drop_path(drop)) != 0) {
    return Error(fmt::format("{}: cannot take it: {}", drop.native(), std::strerror(errno)),
                 errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
  }
  return {};
}

bool put_back_drop(const fs::path& drop) { return file_replace::move_no_replace(taken_drop_path(drop), drop) == 0; }

fs::path drop_file_path(const fs::path& project_dir, std::string_view self_id, std::string_view kind) {
  return drop_dir(project_dir) / drop_file_name(self_id, kind);
}

std::string announced_drop_path(const fs::path& project_dir, std::string_view self_id, std::string_view kind) {
  const fs::path path = drop_file_path(project_dir, self_id, kind);
  std::error_code ec;
  // Only the directory is resolved, so the file keeps its own name even if a link stands there;
  // when resolving fails (for instance the directory does not exist) the path stays as built.
  const fs::path dir = fs::canonical(path.parent_path(), ec);
  return veskery::to_forward_slash(ec ? path : dir / path.filename());
}

bool is_own_drop_path(const fs::path& path, std::string_view self_id, std::string_view kind) {
  if (!veskery::is_plain_component(self_id)) return false;
  const auto project = project_dir_of(self_id);
  // Plain text equality with what the poll announces, so the same file spelled another way is
  // refused.
  return project && path.native() == announced_drop_path(*project, self_id, kind);
}

bool names_drop_of_kind(std::string_view path, std::string_view kind) {
  // Text only, nothing on disk is consulted: the drop directory built from an empty project,
  // between slashes, must appear somewhere in the path, and the name must end in "-<kind>.md".
  const std::string in_dir = fmt::format("/{}/", drop_dir({}).native());
  return path.ends_with(drop_file_name("", kind)) && path.find(in_dir) != std::string_view::npos;
}

// The record is read only for a plain id; a missing or empty cwd, an unreadable record or any
// other id falls back to the process's current directory.
std::optional<fs::path> project_dir_of(std::string_view self_id) {
  if (veskery::is_plain_component(self_id)) {
    if (auto record = types::read_info(veskery::info_file(self_id)); record && record->cwd && !record->cwd->empty()) {
      return fs::path(*record->cwd);
    }
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

bool is_regular_drop(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<DropContent> read_drop_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
  fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file) return Error(fmt::format("{}: {}", path.native(), std::strerror(errno)), ErrorKind::Io);
  // O_NOFOLLOW makes the open fail on a link, and the type and size checks use fstat on the open
  // descriptor, so they apply to the very file that is read.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return Error(fmt::format("{}: {}", path.native(), std::strerror(errno)), ErrorKind::Io);
  }
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{}: not a regular file", path.native()), ErrorKind::InvalidData);
  if (static_cast<uint64_t>(st.st_size) > MAX_DROP_BYTES) {
    return Error(fmt::format("{}: larger than {} bytes", path.native(), MAX_DROP_BYTES), ErrorKind::InvalidData);
  }
  DropContent content;
  content.mtime_secs = static_cast<int64_t>(st.st_mtim.tv_sec);
  auto text = fd::read_all(file.get(), MAX_DROP_BYTES);
  if (!text) return Error(fmt::format("{}: {}", path.native(), text.error().message), text.error().kind);
  content.text = std::move(*text);
  if (!utf8::is_valid(content.text)) {
    return Error(fmt::format("{}: not valid UTF-8", path.native()), ErrorKind::InvalidData);
  }
  return content;
}

// home is the project directory; each hit is listed under its announced text, which is what
// is_own_drop_path later compares with.
std::vector<DropFile> scan_drop_files(const fs::path& home, std::string_view id) {
  std::vector<DropFile> found;
  if (!veskery::is_plain_component(id)) return found;
  for (const auto& kind : KINDS) {
    const fs::path path = drop_file_path(home, id, kind.name);
    // Never a link: the announced path is what the Psyche is fed, and a
    // cloned project could link it to any file of the user.
    if (!is_regular_drop(path)) continue;
    found.push_back({std::string(kind.name), announced_drop_path(home, id, kind.name)});
  }
  return found;
}

std::vector<DropFile> DropAnnouncer::due(const std::vector<DropFile>& scanned,
                                         Clock::time_point now) {
  std::vector<DropFile> out;
  for (const auto& drop : scanned) {
    struct stat st {};
    Seen current;
    // stat follows the name; when it fails the zero mtime and size stand, which counts as a change
    // against any earlier non-zero pair.
    if (::stat(drop.path.c_str(), &st) == 0) {
      current.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      current.size = static_cast<int64_t>(st.st_size);
    }
    auto prev = seen_.find(drop.path);
    const bool changed =
        prev == seen_.end() || prev->second.mtime_ns != current.mtime_ns || prev->second.size != current.size;
    const bool again = !changed && now - prev->second.announced >= prev->second.pause;
    if (changed || again) {
      current.announced = now;
      // With the defaults: announced at 0 min with pause 1, then again at 1, 3, 7, 15, 31 and 63
      // min as the pause grows to 2, 4, 8, 16, 32 and then min(64, 60) = 60, hourly after that.
      current.pause = changed ? repeat_ : std::min(prev->second.pause * 2, longest_);
      out.push_back(drop);
    } else {
      current.announced = prev->second.announced;
      current.pause = prev->second.pause;
    }
    seen_[drop.path] = current;
  }
  return out;
}

}  // namespace vesk::drop_files
