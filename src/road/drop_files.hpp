// Drop files: notes that a Self agent leaves for its Psyche in its project's
// `.claude` directory, `<self id>-commune.md` and `<self id>-signoff.md`. The
// Self poll announces them and the context download folds them in; both find
// them here, so both look in the same place.
//
// A project directory is outside input (a cloned repository can carry
// `.claude/<id>-commune.md -> ~/.ssh/id_ed25519`), so a drop file is read only
// when it is a regular file itself, never through a link.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vesk::drop_files {

namespace fs = std::filesystem;

struct DropKind {
  std::string_view name;   // "commune" or "signoff"
  std::string_view title;  // the heading a folded section gets
};

// In the order in which they are handled: commune first.
inline constexpr std::array<DropKind, 2> KINDS = {{{"commune", "Pending Commune"}, {"signoff", "Pending Signoff"}}};

// <project>/.claude
fs::path drop_dir(const fs::path& project_dir);
// <project>/.claude/<self id>-<kind>.md
fs::path drop_file_path(const fs::path& project_dir, std::string_view self_id, std::string_view kind);
// The path text under which the drop file of the kind in the project is
// announced: the real path of the project's `.claude` directory, then
// "<self>-<kind>.md", with forward slashes.
std::string announced_drop_path(const fs::path& project_dir, std::string_view self_id, std::string_view kind);
// True only for the exact path that Self's poll announces for Self's own drop
// file of the kind, in Self's recorded project (project_dir_of): a file_drop
// names no other file, whatever `.claude` directory it points into.
bool is_own_drop_path(const fs::path& path, std::string_view self_id, std::string_view kind);
// Announced path text that names some drop file of the kind: it lies in a
// `.claude` directory and its name ends in "-<kind>.md".
bool names_drop_of_kind(std::string_view path, std::string_view kind);

// <drop>.taken: where the wrapper keeps a drop file while it feeds it, so that
// Self can write its next drop meanwhile. Never announced.
fs::path taken_drop_path(const fs::path& drop);
// Moves a drop file (a regular file, never a link) to its taken name. Fails
// when there is none (NotFound) and when a taken copy is still there: that
// older copy is fed first.
Status take_drop(const fs::path& drop);
// Moves the taken copy back to the drop's name, so that it is announced (and
// fed) again; false when Self has written a new drop meanwhile (the copy then
// stays taken) or there is no copy.
bool put_back_drop(const fs::path& drop);

// The project a Self perch works in: its recorded `cwd`, else the current
// directory; none when neither is known. Self's poll, the wrapper and the
// context download all look for Self's drop files there.
std::optional<fs::path> project_dir_of(std::string_view self_id);

// True when the path names a regular file (a link to one does not count).
bool is_regular_drop(const fs::path& path);

struct DropContent {
  std::string text;       // valid UTF-8
  int64_t mtime_secs = 0;  // the file's modification time, Unix seconds
};

// Reads a drop file without following a link; refuses anything but a regular
// file, more than `MAX_DROP_BYTES`, and text that is not UTF-8.
inline constexpr size_t MAX_DROP_BYTES = 4 * 1024 * 1024;
Result<DropContent> read_drop_file(const fs::path& path);

// A drop file that a Self agent left for its Psyche: kind "commune" or
// "signoff", and its path as forward-slash text.
struct DropFile {
  std::string kind;
  std::string path;
  bool operator==(const DropFile&) const = default;
};

// The drop files <project>/.claude/<id>-commune.md and <id>-signoff.md that
// exist as regular files (a link is never announced), in that order. Never
// opens them. An id that is not one plain path component gives an empty list.
std::vector<DropFile> scan_drop_files(const fs::path& home, std::string_view id);

// Remembers what was announced, so that a drop file is announced once and
// again when it changed (modification time or size), or, while it stays as it
// was (its Psyche kept it: the turn failed), after a pause that starts at
// `repeat` and doubles up to `longest`. A file that goes and comes back
// unchanged (the wrapper took it and put it back) keeps its pause.
class DropAnnouncer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DropAnnouncer(Clock::duration repeat = std::chrono::minutes(1),
                         Clock::duration longest = std::chrono::hours(1))
      : repeat_(repeat), longest_(longest) {}

  // The files of the scan that are due for an announcement now.
  std::vector<DropFile> due(const std::vector<DropFile>& scanned, Clock::time_point now);

 private:
  struct Seen {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    Clock::time_point announced;
    Clock::duration pause{};
  };
  Clock::duration repeat_;
  Clock::duration longest_;
  std::map<std::string, Seen> seen_;  // one entry per drop path: at most two per project
};

}  // namespace vesk::drop_files
