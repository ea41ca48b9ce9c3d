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

#include "common/process.hpp"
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

// The host process that runs this hook: CLAUDE_PID, which the agent CLI sets
// to its own pid for every hook, when it names a living process; else the
// nearest ancestor named like the CLI (process::get_parent_pid). A session
// resumed in a new process is a new host.
std::optional<uint32_t> host_pid();
// The same with its start time: what a record keeps of its owner.
std::optional<process::Identity> host();

// How a record's owner is matched with a host process: by its pid and start
// time, so that a record without a start time (written by an older version)
// names no host at all, since the pid of a host that died may be any
// process's now; or, only for a session cleared or compacted, which goes on
// in the very process that owned its perches, by the pid alone where the
// record keeps no start time.
enum class OwnerMatch { StartTimeRequired, PidWhereNoStartTime };

// The record names `host` as its owner (see OwnerMatch).
bool is_owned_by(const types::InfoJson& record, const std::optional<process::Identity>& host,
                 OwnerMatch match = OwnerMatch::StartTimeRequired);
// The record's owner is a host process that still runs and is not `host`: a
// session resumed in a second process while the first goes on, which leaves
// the perch to the first. For a record found by its session id: an owner
// recorded by its pid alone runs while that pid does, and is `host` when the
// pid is host's.
bool is_held_elsewhere(const types::InfoJson& record, const std::optional<process::Identity>& host);

// What a start of a session records on each of its perches: the session it
// now runs, the host process that now owns the perch, and the session's
// transcript when known.
struct SessionLink {
  std::string session_id;
  std::optional<process::Identity> owner;
  std::optional<std::string> transcript_path;
};

// What one run of a hook learns about the self perches and its host process,
// each found once, when first asked, and shared by the run's steps (a
// start-up with many perches would otherwise read every record per step).
// A record changed through it is read again, so later steps see it as it now
// stands.
class PerchLookup {
 public:
  explicit PerchLookup(OwnerMatch match = OwnerMatch::StartTimeRequired) : match_(match) {}

  const std::optional<std::vector<PerchEntry>>& self_perches();
  // Self perches that cleanup-session soft-stopped because their session
  // ended (no `ready`, a `.session-ended` marker), which a later start of
  // the same session takes back.
  const std::vector<PerchEntry>& ended_perches();
  // host(), found once.
  const std::optional<process::Identity>& host();
  // The record's owner is this host process, matched as the lookup was made.
  bool owns(const types::InfoJson& record);
  // is_held_elsewhere with this host process.
  bool held_elsewhere(const types::InfoJson& record);
  void patch_session_id(std::string_view perch_id, std::string_view session_id);
  // Records the link on the perch, keeping every other key. An ended perch
  // is taken back (`ready` again, the marker gone). On a perch that changes
  // owner (a session resumed in a new process) a recorded pid of a process
  // that has ended becomes "BUSY": the perch is up, its listener is not.
  // Best effort.
  void relink(std::string_view perch_id, const SessionLink& link);

 private:
  void reread(std::string_view perch_id);

  std::optional<std::optional<std::vector<PerchEntry>>> perches_;
  std::optional<std::vector<PerchEntry>> ended_;
  std::optional<std::optional<process::Identity>> host_;
  OwnerMatch match_;
};

// The perches of a session, best first: those recorded under the session id
// (ended ones included), else those whose owner is this host process (a
// cleared session, whose new id no record holds yet). Best is a record
// under the session id, then a live Self, then name order.
std::vector<PerchEntry> session_perches(std::string_view session_id, PerchLookup& lookup);

// A self perch whose parent_pid is this host process; of several, one under
// `prefer_session` first, then a live Self, then the first by name.
std::optional<std::string> find_perch_by_parent_pid();
std::optional<std::string> find_perch_by_parent_pid(PerchLookup& lookup, std::string_view prefer_session = {});

// The self perch recorded under the session id (of several, a live Self
// first, then the first by name); else the parent-process match, whose
// records (every perch of this host process) then take the session id.
std::optional<std::string> find_perch_by_session(std::string_view session_id);
std::optional<std::string> find_perch_by_session(std::string_view session_id, PerchLookup& lookup);

// The self perch recorded under the session id (the cache, then a scan of the
// records), and nothing else: no parent-process match and no record changed.
// For callers whose session id may be stale, such as one inherited from the
// environment.
std::optional<std::string> lookup_perch_by_session(std::string_view session_id);
std::optional<std::string> lookup_perch_by_session(std::string_view session_id, PerchLookup& lookup);

// The perch the session cache names for the session, while its record still
// names the session; no scan: for a hook that runs once a turn and needs the
// perch only when an earlier hook of the session, which left it there, made
// something to finish.
std::optional<std::string> cached_perch_by_session(std::string_view session_id);

// Sets the record's session_id, keeping every other key as it stands; the
// record is replaced through a rename. Best effort: a missing or malformed
// record is left alone.
void patch_session_id(std::string_view perch_id, std::string_view session_id);

// Deletes `.session-cache`; a missing file is no error.
void clear_session_cache();

}  // namespace vesk::hook_output
