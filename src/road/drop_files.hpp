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
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The project a Self perch works in: its recorded `cwd`, else the current
// directory; none when neither is known.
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

}  // namespace vesk::drop_files
