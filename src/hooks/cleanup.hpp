// `cleanup-session`: when a Claude session ends, the perches it registered
// stop answering. A live agent's Psyche outlives its session and is left
// alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.hpp"
#include "road/soft_stop.hpp"

namespace vesk::cleanup {

// The values of `cleanup-session [SESSION_ID]`.
struct CleanupSessionArgs {
  std::optional<std::string> session_id;
};

// Always 0: nothing here may fail the caller. Without SESSION_ID it is the
// SessionEnd hook: it reads the ended session's id (and the reason) from the
// hook input on standard input, else VESK_SESSION_ID, and cleans only what
// its host process's end ends (see Ending). A session that ends because it
// was cleared keeps its perches: the new session that follows in the same
// process takes them over.
int run(const CleanupSessionArgs& args);

// The SessionEnd hook's host process, whose end is the session's end only
// for the perches it owns: one session may run in two host processes at
// once (a resume in a second terminal, a `-p --resume` run), and the end of
// one leaves the other's perch as it is.
struct Ending {
  std::optional<process::Identity> host;
};

// Ends, then removes or soft-stops, every perch whose record names the
// session, Psyche perches excepted, and with an `ending` those whose owner is
// another host process that still runs. An empty id, or one holding '"' or
// '\', matches nothing. The session cache is cleared first in every case.
void clean_session(std::string_view session_id, const std::optional<Ending>& ending = std::nullopt);

// Leaves the `.session-ended` marker on a perch soft-stopped because its
// session ended: a later start of that session (a resume) takes it back.
void mark_session_ended(const std::filesystem::path& perch_dir);

// ESC[36m, the label, a blank, the text, ESC[0m and a line feed on standard
// error.
void eprint_status_line(std::string_view label, std::string_view text);

}  // namespace vesk::cleanup
