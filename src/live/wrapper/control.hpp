// Control messages: what the Psyche's inner poll prints that the wrapper acts
// on itself instead of showing it to the Psyche. The recognisers are pure
// functions over the poll's whole output, which is one event line: a control
// message is that whole line, never a part of it, and it acts only when it
// comes from the agent's own Self (the poll passes a raw init_signoff or
// file_drop only from Self, and names the sender of every msg). A message that
// looks like a control message but does not parse, or does not come from
// Self, falls through to the Psyche as ordinary text, with one log line that
// gives its length, never its content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::wrapper::control {

// The session-start hook builds the line from this prefix and the wrapper
// matches it, so the two sides cannot drift apart.
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX = "FIRE_ECHO_COMMUNE_NOW prior_session=";

struct FireEchoCommune {
  std::string prior_uuid;
  bool forward_to_self = false;
  std::string source;  // "clear" or "compact"
  bool operator==(const FireEchoCommune&) const = default;
};

struct FileDrop {
  std::string kind;  // "commune" or "signoff"
  std::string path;
  bool operator==(const FileDrop&) const = default;
};

// What the file-drop arm tells the loop: not a drop (go on with the message),
// handled (next turn), or a signoff ran its final session (end the loop).
enum class FileDropOutcome { Miss, Continue, BreakLoop };

// The fields of a FIRE_ECHO_COMMUNE_NOW line, bare or inside a msg envelope.
std::optional<FireEchoCommune> parse_fire_echo_commune_now(std::string_view message);

// The poll's output is one whole init_signoff envelope.
bool is_init_signoff_line(std::string_view output);
// The poll's output is the pulse trigger of its own timer.
bool is_pulse_trigger_line(std::string_view output);

// The output is one whole file_drop envelope that names a commune or signoff
// drop file in a .claude directory by the name that kind is given.
std::optional<FileDrop> parse_file_drop_event(std::string_view output);

// One of the arms below acts on the output (a signoff, a forced echo commune
// or a drop from Self): it never reaches the Psyche as a message.
bool is_control_line(std::string_view output, std::string_view self_id);

// The wrapper as the forced echo-commune arm sees it.
class FireDispatcher {
 public:
  virtual ~FireDispatcher() = default;
  virtual void dispatch_force(const std::string& prior_uuid, bool forward_to_self, const std::string& source) const = 0;
  virtual void log_line(const std::string& msg) const = 0;
};

// The wrapper as the file-drop arm sees it.
class FileDropDispatcher {
 public:
  virtual ~FileDropDispatcher() = default;
  virtual FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) const = 0;
  virtual void log_line(const std::string& msg) const = 0;
};

// True when the output was a FIRE_ECHO_COMMUNE_NOW msg from Self (`self_id`)
// and was dispatched.
bool handle_fire_echo_commune_arm(const FireDispatcher& dispatcher, std::string_view output,
                                  std::string_view self_id);
// Dispatches a file_drop envelope from Self (`self_id`).
FileDropOutcome handle_file_drop_arm(const FileDropDispatcher& dispatcher, std::string_view output,
                                     std::string_view self_id);

}  // namespace vesk::wrapper::control
