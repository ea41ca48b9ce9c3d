// The Psyche's side of the Claude CLI: how its answers mark what goes where,
// and how each run of the CLI is set up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/subprocess.hpp"

namespace vesk::wrapper::claude {

// [[TYPE]]content[[/TYPE]]: REPLY goes to the sender of the message answered,
// NOTIFY to Self; other types are logged and skipped.
struct Marker {
  std::string type;
  std::string content;
  bool operator==(const Marker&) const = default;
};

// Every closed marker in order of appearance. TYPE is 1 to 32 of
// [A-Za-z0-9_-]; a marker ends at the first closing tag of its own type (no
// nesting); an opening tag without its closing tag is plain text. A tag may
// follow any run of '[' ("[[[REPLY]]" holds a REPLY tag). Content is trimmed
// of surrounding white space. The time taken grows with the response's length
// only: the answer is outside input, and it may hold any number of tags.
std::vector<Marker> parse_markers(std::string_view response);

// The body to deliver for a marker's content. A content that is a complete
// typed envelope gets one leading blank, so the receiving poll shows it as a
// message instead of passing it on as a control envelope.
std::string marker_body(std::string_view content);

// A fresh random (version 4) UUID, lower case.
std::string new_session_uuid();

// Session start: -p --session-id U. Every turn after: -p --resume U.
std::vector<std::string> start_args(const std::string& session_uuid);
std::vector<std::string> resume_args(const std::string& session_uuid);

// The wrapper's environment for a Claude run: without VESK_SESSION_ID (Self's;
// it would make the Psyche's own hooks act on Self's perch), with
// VESK_SKIP_RESUME=1.
subprocess::EnvList run_env();

inline constexpr std::chrono::seconds START_TIMEOUT{10 * 60};
inline constexpr std::chrono::seconds TURN_TIMEOUT{30 * 60};

}  // namespace vesk::wrapper::claude
