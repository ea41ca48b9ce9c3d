// The project's own list of agent ids: .claude/LIVE_AGENT_IDS.json beside the
// working directory, shared without a lock by every session of the project.
// Ids in it are whatever the file says: a caller that makes a path from one
// checks it with veskery::is_plain_component first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vesk::agent_ids {

namespace fs = std::filesystem;

struct AgentEntry {
  std::string id;
  std::string last_active;  // UTC, "%Y-%m-%dT%H:%M:%SZ"

  bool operator==(const AgentEntry&) const = default;
};

struct AgentIdsState {
  uint32_t version = 2;
  std::vector<AgentEntry> ids;  // file order; appended to, never sorted or pruned
  std::string last_used;        // the id last started or revived; empty when none
};

enum class BumpKind { Start, Revive, ReAttach, Commune, EchoCommune };

// Whether a malformed file is reported on standard error. Hooks read quietly:
// whatever they print lands in the host session.
enum class Malformed { Warn, Quiet };

// Never fails: a missing, unreadable or malformed file reads as the empty state
// (a malformed one is reported on standard error unless asked not to).
AgentIdsState read_from(const fs::path& path, Malformed report = Malformed::Warn);
// Creates the missing parent directories and replaces the file atomically.
Status write_to(const fs::path& path, const AgentIdsState& state);
// Refreshes (or appends) the id's last_active; Start and Revive also make it
// last_used. Failures are swallowed.
void bump_to(const fs::path& path, std::string_view id, BumpKind kind);

AgentIdsState read(Malformed report = Malformed::Warn);
void bump(std::string_view id, BumpKind kind);
// <project>/.claude/LIVE_AGENT_IDS.json
fs::path file_in(const fs::path& project_dir);
// The file of the current directory's project, as a relative path.
fs::path default_path();

// The indented JSON text that write_to stores.
std::string render(const AgentIdsState& state);

// Unix seconds of an RFC 3339 time; 0 when the text does not parse.
int64_t iso_to_epoch(std::string_view text);
std::string now_iso();
// The file's modification time as UTC ISO text; the epoch when unreadable.
std::string iso_from_system_time(const fs::path& path);

}  // namespace vesk::agent_ids
