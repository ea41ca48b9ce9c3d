// `vesk setup`: making a perch exist (its directory, record and ready marker),
// as `setup`, `poll --setup` and `live start` need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/types.hpp"

namespace vesk::setup {

struct SetupOptions {
  std::string id;
  std::string mode = "listen";
  bool live = false;
  bool psyche = false;
  std::optional<std::string> session_id;  // else VESK_SESSION_ID, else generated
  // The earlier record's pid stays when it names this perch's own poll, still
  // running: it goes on listening, and whoever ends the perch must find it.
  bool keep_running_poll = false;
};

// The state a perch set up with these flags gets: psyche, live or listener.
types::PerchState setup_state(bool live, bool psyche);

// A new record for the perch: started now, the state of the flags, the
// session id of --session-id, else VESK_SESSION_ID, else a generated one, the
// owning Claude process as parent_pid and the working directory as cwd.
types::InfoJson fresh_record(const SetupOptions& options);

// Makes the perch exist: its directory, info.json (pid "BUSY" until a poll
// listens; an earlier record's project_history kept) and the ready marker,
// all private to the user. An earlier record that cannot be read is set
// aside first, and standard error says so. The caller has checked the id.
Result<types::InfoJson> setup_perch(const SetupOptions& options);

// A record that is there but cannot be read (damaged, planted, past its cap)
// is never written over: before a fresh one takes its place it is set aside
// with its bytes (veskery::unreadable_file). The line that says where, none
// when the record reads or is missing, or the error when it could not be moved
// or could not be read for the moment (no descriptor left, an I/O error): a
// record that may be sound is neither moved nor to be written over.
Result<std::optional<std::string>> set_aside_unreadable_record(std::string_view id);

// Prints "<tag>: invalid perch id '<id>'" and returns true when the id breaks
// the perch-id rule.
bool refused_perch_id(std::string_view tag, std::string_view id);

// `vesk setup ID [MODE]`: sets the perch up and prints one line naming it.
// The command line gives `id` and `mode`; the other options keep their
// defaults. Exit status.
int run_setup(const SetupOptions& options);

}  // namespace vesk::setup
