// Which perch belongs to the calling session: found by the Claude process
// above this one, or by the Claude Code session id, with a small cache in
// `.session-cache` that makes the session lookup cheap. Psyche, spine and
// touch perches are never an answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.hpp"

namespace vesk::hook_output {

using PerchEntry = std::pair<std::string, types::InfoJson>;

// Perches with a `ready` file and a readable record whose state is not
// psyche, spine or touch, listed under the record's vesk_id (a vesk_id that
// could not be used as a perch id leaves the perch out). None when the
// veskery directory cannot be listed.
std::optional<std::vector<PerchEntry>> list_self_perches();

// A Self's perch: neither a Psyche's nor a worker's.
bool is_self_state(types::PerchState s);

// What one run of a hook learns about the self perches and its Claude
// ancestor, each found once, when first asked, and shared by the run's steps
// (a start-up with many perches would otherwise read every record per step).
// A record patched through it is read again, so later steps see it as it now
// stands.
class PerchLookup {
 public:
  const std::optional<std::vector<PerchEntry>>& self_perches();
  std::optional<uint32_t> parent_pid();
  void patch_session_id(std::string_view perch_id, std::string_view session_id);

 private:
  std::optional<std::optional<std::vector<PerchEntry>>> perches_;
  std::optional<std::optional<uint32_t>> parent_pid_;
};

// The first self perch whose parent_pid is this process's Claude ancestor.
std::optional<std::string> find_perch_by_parent_pid();
std::optional<std::string> find_perch_by_parent_pid(PerchLookup& lookup);

// The self perch recorded under the session id; else the parent-process match,
// whose record then takes the session id.
std::optional<std::string> find_perch_by_session(std::string_view session_id);
std::optional<std::string> find_perch_by_session(std::string_view session_id, PerchLookup& lookup);

// The self perch recorded under the session id (the cache, then a scan of the
// records), and nothing else: no parent-process match and no record changed.
// For callers whose session id may be stale, such as one inherited from the
// environment.
std::optional<std::string> lookup_perch_by_session(std::string_view session_id);
std::optional<std::string> lookup_perch_by_session(std::string_view session_id, PerchLookup& lookup);

// Sets the record's session_id, keeping every other key as it stands; the
// record is replaced through a rename. Best effort: a missing or malformed
// record is left alone.
void patch_session_id(std::string_view perch_id, std::string_view session_id);

// Deletes `.session-cache`; a missing file is no error.
void clear_session_cache();

}  // namespace vesk::hook_output
