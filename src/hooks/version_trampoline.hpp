// Moving a starting session onto the newest installed plugin version. The
// agent CLI's plugin cache keeps one directory per version, named X.Y.Z and
// holding the executable; a session started by an older one is pointed at the
// newest, and the older directory gets the newer executable and hooks file,
// since the host may go on running the session's hooks from there.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/version_text.hpp"

namespace vesk::version_trampoline {

using PluginVersion = version_text::Triple;

// "X.Y.Z", each part decimal digits with an optional leading '+', at most
// 4294967295; leading zeros allowed.
std::optional<PluginVersion> parse_version(std::string_view text);

// The newest version directory beside the running one that holds a regular
// file named like the executable, not a link, that only its owner (this user
// or root) can change, and is not marked `.orphaned_at`; none when the
// running one is the newest or does not run from a version directory.
std::optional<std::filesystem::path> newer_version_dir(const std::filesystem::path& exe);

// The environment file's text with its VESK and LIVE export lines naming
// `exe` (quoted as env_file::export_line quotes), LF line ends and one final
// LF.
std::string rewrite_export_lines(std::string_view text, std::string_view exe);

// The trampoline for the executable at `exe`.
void version_trampoline_at(const std::filesystem::path& exe);
// The same for this executable.
void version_trampoline();

}  // namespace vesk::version_trampoline
