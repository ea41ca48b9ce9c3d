// Telling a session, once, what changed since the version it last ran: the
// changelog grammar, the last-seen-version sentinel, and the reminder block
// queued as a deferred message for the session's perch at its next Stop.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/version_text.hpp"
#include "hooks/hook_input.hpp"

namespace vesk::version_changelog {

namespace fs = std::filesystem;

using Semver = version_text::Triple;

struct ChangelogEntry {
  Semver version{};
  std::string date;  // "YYYY-MM-DD" as written
  std::string body;  // the lines below the heading, joined by LF
  std::size_t heading_line = 0;  // 1-based, counted after a byte-order mark
};

// Three dot-separated runs of ASCII digits and nothing else.
bool is_plain_semver(std::string_view text);
// None unless plain (each part may also start with one '+' when
// `leading_plus`), or when a part exceeds 32 bits.
std::optional<Semver> parse_semver_tuple(std::string_view text, bool leading_plus = false);
// "## [X.Y.Z] - YYYY-MM-DD", trailing white space (Unicode's too) allowed.
std::optional<std::pair<Semver, std::string>> parse_h2(std::string_view line);
// Every release section in file order; text before the first heading is dropped.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
// The entries with low < version <= high, oldest first (stable).
std::vector<std::reference_wrapper<const ChangelogEntry>> sections_between(const std::vector<ChangelogEntry>& entries,
                                                                          const Semver& low, const Semver& high);

// ZNA_OVERRIDE_PKG_VERSION when set and not empty, else this build's version.
std::string current_version();
// The sentinel's plain "version"; none when missing or unreadable.
std::optional<std::string> read_sentinel();
Status write_sentinel(std::string_view version);

// <CLAUDE_PLUGIN_ROOT>/CHANGELOG.md when that is a regular file.
std::optional<fs::path> changelog_path();
// The changelog's text when it reads as UTF-8.
std::optional<std::string> read_changelog();

// The releases an upgrade crossed when the changelog cannot tell.
uint64_t estimate_steps(std::string_view old_version, std::string_view new_version);

// The <zna-version-changelog> block. `path_text` is where the changelog is
// (or would be): the session's shell has no $CLAUDE_PLUGIN_ROOT, so the model
// is shown the path itself.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date, const std::optional<std::string>& new_date,
                               uint64_t step_count, bool resolved, std::string_view path_text);

// Whether `candidate` is a plain version strictly newer than `than`.
bool is_newer(std::string_view candidate, std::string_view than);

// Compares the sentinel with the running version and, when the running one
// is newer, advances the sentinel and queues the block for `perch_id`; an
// older running version changes nothing, so the record never moves back.
// Concurrent calls queue one block (a lock on the sentinel). False when a
// reminder was queued.
bool version_prompt(std::string_view perch_id);

// The Stop road's part (Stop, and StopFailure when the turn's model call
// failed): nothing unless the running version is newer than the sentinel and
// the stopping session has a perch, found by the input's session id or,
// without a readable one, by the session's host process. Prints nothing.
void remind_on_stop(const hook_input::Parsed& input);

// The events of the Stop road: "Stop" and "StopFailure".
bool is_stop_event(std::string_view event);

// The values of `version-remind OLD`.
struct VersionRemindArgs {
  std::string old;
};

int run_version_remind(const VersionRemindArgs& args);

}  // namespace vesk::version_changelog
