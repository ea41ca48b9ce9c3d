// The perch record kept as info.json in every perch directory, and its two
// value types. Reading is lenient about keys and strict about values; writing
// is compact, in declaration order, and never emits null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_file.hpp"
#include "common/result.hpp"
#include "common/veskery.hpp"

namespace vesk::types {

namespace fs = std::filesystem;

// The kind of perch. The JSON text is the lower-case name, matched exactly.
enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

std::string_view json_text(PerchState state);                  // "listener"
std::optional<PerchState> perch_state_from_json(std::string_view text);
std::string_view display_name(PerchState state);               // "Listener"
std::ostream& operator<<(std::ostream& os, PerchState state);

// The `pid` key: a process id number, or a text marker such as "BUSY" that
// stands for a perch without a usable process id.
class PidValue {
 public:
  static PidValue Number(uint32_t pid) { return PidValue(pid); }
  static PidValue Text(std::string text) { return PidValue(std::move(text)); }

  bool is_number() const { return v_.index() == 0; }
  bool is_text() const { return v_.index() == 1; }
  std::optional<uint32_t> number() const;
  // The marker text; empty for the number form.
  std::optional<std::string> text() const;

  bool operator==(const PidValue&) const = default;

 private:
  explicit PidValue(uint32_t pid) : v_(pid) {}
  explicit PidValue(std::string text) : v_(std::move(text)) {}
  std::variant<uint32_t, std::string> v_;
};

std::ostream& operator<<(std::ostream& os, const PidValue& pid);

struct InfoJson {
  std::string vesk_id;
  std::string started;
  std::string mode;
  PidValue pid = PidValue::Number(0);
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<std::string> project_history;
  // The session's transcript as the agent CLI names it; the folder holds the
  // transcripts of the project's other sessions too.
  std::optional<std::string> transcript_path;
  // When the process `parent_pid` names started (clock ticks after boot): with
  // it, the pid names that one process and no later holder of the number.
  std::optional<uint64_t> parent_start_time;

  // A fresh record stamped with format_timestamp() now; parent_id and
  // agent_id absent, project_history empty.
  static InfoJson new_record(std::string vesk_id, std::string mode, uint32_t pid,
                             std::string session_id, PerchState state,
                             std::optional<uint32_t> parent_pid, std::optional<std::string> cwd);

  // One compact JSON object, keys in declaration order, absent values and an
  // empty project_history left out, the history's newest MAX_PROJECT_HISTORY
  // names only. Text that is not UTF-8 (a Linux path may hold any bytes) is
  // written with U+FFFD in place of the bad sequences.
  std::string to_json_text() const;

  bool operator==(const InfoJson&) const = default;
};

// How much of an info.json anyone reads: a record is a few hundred bytes, and
// a project history of thousands of names still fits. A larger file, or one
// nested deeper than json_file::MAX_DEPTH, is a damaged record. Never a link.
inline constexpr veskery::ReadLimits RECORD_LIMITS{1024 * 1024, false};

// The repositories a perch remembers: its newest names. The history grows by
// a name for each repository the perch is seen in, so without a bound it
// would one day pass RECORD_LIMITS and the perch would vanish.
inline constexpr size_t MAX_PROJECT_HISTORY = 100;

// Records the repositories a perch is seen in: each name takes the newest
// place of the history (a name seen again moves there, so the repository in
// use is never the one the bound drops), and only the newest
// MAX_PROJECT_HISTORY stay. `History` is the record's list of names or a
// document's array (whose entries that are no name keep their places). True
// when the history changed.
template <class History>
bool remember_project_names(History& history, const std::vector<std::string>& names) {
  const History before = history;
  for (const auto& name : names) {
    std::erase_if(history, [&](const auto& entry) { return entry == name; });
    history.emplace_back(name);
  }
  if (history.size() > MAX_PROJECT_HISTORY) {
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(MAX_PROJECT_HISTORY));
  }
  return history != before;
}

// Parses the text of an info.json. Unknown keys are skipped whatever their
// value; a repeated key, a missing required key, a value of the wrong type or
// nesting deeper than json_file::MAX_DEPTH makes the record unreadable. A
// longer project history reads as its newest MAX_PROJECT_HISTORY names.
Result<InfoJson> parse_info_json(std::string_view text);

// Reads (within RECORD_LIMITS) and parses the given info.json; empty on any
// failure (missing file, read error, a file over the limit, text that is not
// UTF-8, unreadable record).
std::optional<InfoJson> read_info(const fs::path& info_json);
// The same, or why not: NotFound when there is none, InvalidData when it is
// damaged (past its cap, not a regular file, not UTF-8, not a record), another
// kind when it could not be read for the moment (no descriptor left, an I/O
// error), so that a caller never replaces a record that may be sound.
Result<InfoJson> read_info_checked(const fs::path& info_json);

// Every writer of a record goes through these, so that no record is written
// that its readers would refuse: the history keeps its newest names, and a
// record still larger than RECORD_LIMITS (a giant mode or path) is not
// written, the old one staying. The second form rewrites a record read as a
// document, keeping the keys InfoJson does not know.
Status write_info(const fs::path& info_json, const InfoJson& record);
Status write_info_document(const fs::path& info_json, json_file::Document record);

}  // namespace vesk::types
