/*
 * Shared checks and input helpers for the live commands. They validate agent ids, refuse ids that
 * are role perches, print the "TAG: message" error line on stderr, find which live agent the
 * calling session owns, and read a message from words or standard input as UTF-8. A helper that
 * reports an error prints it and returns false or none, leaving the exit status to its caller.
 */
#include "live/live_ids.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/hook_output.hpp"
#include "road/perch_stop.hpp"
#include "road/send.hpp"

namespace vesk::live::live_ids {

// Bodies and summaries are messages: the same bound as a frame.
constexpr size_t MAX_INPUT_BYTES = 16 * 1024 * 1024;

std::optional<std::string> id_problem(std::string_view id, bool as_argument) {
  if (auto invalid = id_validate::validate_agent_id(id)) return utf8::lossy(invalid->message());
  // A leading '-' passes validation but would be parsed as an option on a command line, so it is
  // refused only when as_argument is set.
  if (as_argument && id.front() == '-') {
    return fmt::format("agent id '{}' must not begin with '-' (it would be read as an option)", id);
  }
  return std::nullopt;
}

std::optional<std::string> role_perch_problem(std::string_view id) {
  struct Role {
    std::string_view suffix;
    std::string_view name;
    types::PerchState state;
  };
  static constexpr Role ROLES[] = {{"-psyche", "Psyche", types::PerchState::Psyche},
                                   {"-spine", "Spine", types::PerchState::Spine},
                                   {"-touch", "Touch", types::PerchState::Touch}};
  for (const Role& role : ROLES) {
    // The size check keeps a bare suffix from being read as the role perch of an empty agent;
    // "ana-spine" names the Spine perch of "ana", while "-spine" alone passes here.
    if (id.size() > role.suffix.size() && id.ends_with(role.suffix)) {
      return fmt::format("'{}' names the {} perch of agent '{}', not an agent of its own", id, role.name,
                         id.substr(0, id.size() - role.suffix.size()));
    }
  }
  // An id without a role suffix can still be a role perch by its recorded state. Only an existing
  // perch id has its info read, and an unreadable record raises no problem.
  if (!veskery::is_perch_id(id)) return std::nullopt;
  const auto record = types::read_info(veskery::info_file(id));
  for (const Role& role : ROLES) {
    if (record && record->state == role.state) {
      return fmt::format("'{}' is a {} perch, not an agent of its own", id, role.name);
    }
  }
  return std::nullopt;
}

void print_error(std::string_view tag, std::string_view message) {
  const std::string line = fmt::format("{}: {}\n", tag, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool check_id(std::string_view tag, std::string_view id, bool as_argument) {
  if (auto problem = id_problem(id, as_argument)) {
    print_error(tag, *problem);
    return false;
  }
  return true;
}

// Resolution order: an explicit id, after validation; then the caller's own perch if its record
// says Live; then the first Live perch of this session. If all fail, an error is printed and none
// is returned.
std::optional<std::string> resolve_self_id(std::string_view tag, const std::optional<std::string>& given) {
  if (given) {
    if (!check_id(tag, *given)) return std::nullopt;
    return *given;
  }
  if (auto own = perch_stop::own_perch()) {
    auto record = types::read_info(veskery::info_file(*own));
    if (record && record->state == types::PerchState::Live) return *own;
  }
  // The session may hold a listener perch as well; its live perch is the one meant.
  const char* session = std::getenv("VESK_SESSION_ID");
  // When the parent process cannot be found, host is none, and only a matching session id can
  // select a perch.
  const auto claude = process::get_parent_pid();
  const auto host = claude ? std::optional<process::Identity>(process::identity_of(*claude)) : std::nullopt;
  if (auto perches = hook_output::list_self_perches()) {
    for (const auto& [id, record] : *perches) {
      if (record.state != types::PerchState::Live) continue;
      // An unset or empty VESK_SESSION_ID never matches, so a perch recorded with an empty session
      // id is not picked by it.
      const bool same_session = session != nullptr && *session != '\0' && record.session_id == session;
      if (same_session || hook_output::is_owned_by(record, host)) return id;
    }
  }
  print_error(tag, "no live agent belongs to this session; give its id");
  return std::nullopt;
}

std::optional<std::string> read_stdin() {
  auto input = send::read_input(0, MAX_INPUT_BYTES);
  if (!input) return std::nullopt;
  return std::move(*input);
}

std::optional<std::string> read_text(std::string_view tag, std::string_view what,
                                     const std::vector<std::string>& words) {
  // Standard input is read only when no words were given; words are joined with single spaces, so
  // {"hi", "there"} gives "hi there".
  auto text = words.empty() ? read_stdin() : strings::join(words, " ");
  if (!text) {
    print_error(tag, fmt::format("could not read the {} from standard input", what));
  } else if (!utf8::is_valid(*text)) {
    print_error(tag, fmt::format("the {} is not valid UTF-8", what));
    // Text that is not valid UTF-8 is reported and yields none, the same as a failed read, so
    // callers handle one empty result.
    text.reset();
  }
  return text;
}

// Example: "ana" gives "ana-psyche", the perch id that psyche_list_text strips back to "ana".
std::string psyche_id(std::string_view self_id) { return fmt::format("{}-psyche", self_id); }

}  // namespace vesk::live::live_ids
