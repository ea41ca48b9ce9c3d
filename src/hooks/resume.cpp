#include "hooks/resume.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/guard.hpp"
#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/hook_reply.hpp"
#include "live/context.hpp"
#include "road/agent_ids.hpp"
#include "road/hook_output.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::resume {
namespace {

namespace fs = std::filesystem;
using types::PerchState;

constexpr std::string_view kPsycheSuffix = "-psyche";

constexpr std::string_view kListenerBlock =
    "<vesk-active-perch id=\"{0}\" live=\"false\">\n"
    "You have an active vesk listener running as \"{0}\".\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vesk_messages> XML (PreToolUse hook). "
    "Bash + --once fallback also supported. Process and reply with $VESK reply.\n"
    "- Send messages: $VESK deliver <target> {0} or $VESK send <target> {0}\n"
    "- List active agents: $VESK list\n"
    "- Stop listening: /zna:listen-stop {0}\n"
    "\n"
    "DO NOT run /zna:listen -- your listener is already active.\n"
    "</vesk-active-perch>\n";

constexpr std::string_view kLiveBlock =
    "<vesk-active-perch id=\"{0}\" live=\"true\">\n"
    "You have an active live agent session running as \"{0}\".\n"
    "\n"
    "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
    "\n"
    "Key commands:\n"
    "- Send context updates: $LIVE commune {0} <message>\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vesk_messages> XML (PreToolUse hook). "
    "Bash + --once fallback also supported. Process and reply with $VESK reply.\n"
    "- Send messages: $VESK deliver <target> {0} or $VESK send <target> {0}\n"
    "- Schedule reminders: $VESK new-alarm {0} <time> -- <message>\n"
    "- Save context: $LIVE context-save {0} <summary>\n"
    "- Stop session: /zna:live-stop {0}\n"
    "\n"
    "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
    "Wait for user input or a background task to complete.\n"
    "\n"
    "DO NOT run /zna:live or /zna:listen -- your session is already active.\n"
    "</vesk-active-perch>\n";

constexpr std::string_view kOrphanWarning =
    "<vesk_orphan_warning id=\"{0}\">\n"
    "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until you "
    "re-poll.\n"
    "\n"
    "To resume listening (primary): run this via the Monitor tool with persistent: true and description « zna event "
    "»:\n"
    "$VESK poll {0} listen --live\n"
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
    "\n"
    "Or revive the full live session (restarts Psyche too):\n"
    "$LIVE revive {0}\n"
    "</vesk_orphan_warning>\n";

constexpr std::string_view kPsycheClose = "</psyche-context>";

// The Psyche's stored context for a Self; a store that cannot be read counts
// as no context, so the blocks around it are still printed.
std::optional<std::string> psyche_payload(std::string_view self_id) {
  std::optional<std::string> payload;
  guard::swallow([&] { payload = live::context::download_payload_for_injection(self_id); });
  if (payload && strings::trim_end(*payload).empty()) return std::nullopt;
  return payload;
}

bool pid_counts_as_alive(const types::PidValue& pid) {
  if (pid.is_text()) return true;
  const auto n = pid.number();
  return n && process::is_process_alive(*n);
}

struct Match {
  std::string id;
  bool live = false;
};

// Perches in name order, so that the blocks' order does not depend on the
// file system.
std::vector<Match> matching_perches(hook_output::PerchLookup& lookup) {
  auto perches = veskery_perches::enumerate_perches();
  if (!perches) return {};
  std::sort(perches->begin(), perches->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto owner = lookup.parent_pid();
  std::vector<Match> out;
  for (auto& [name, record] : *perches) {
    if (!is_printable_perch_name(name) || !hook_output::is_self_state(record.state)) continue;
    if (veskery_perches::is_worker_perch(name)) continue;
    if (!pid_counts_as_alive(record.pid)) continue;
    if (owner && record.parent_pid && *owner != *record.parent_pid) continue;
    out.push_back(Match{std::move(name), record.state == PerchState::Live});
  }
  return out;
}

// The live block, the Psyche's context when there is one, and the warning
// when the perch's own poll is not running.
std::string live_perch_text(std::string_view id) {
  std::string out = active_perch_block(id, true);
  if (auto payload = psyche_payload(id)) out += psyche_context_block(id, *payload);
  if (!is_perch_pid_alive(id)) out += orphan_warning(id);
  return out;
}

}  // namespace

int run() {
  // A hook: an unusable home prints nothing and never fails the host session.
  guard::swallow([] { run_with_input(hook_input::read_all_stdin()); });
  return 0;
}

bool is_printable_perch_name(std::string_view name) {
  if (!id_validate::validate_agent_id(name)) return true;
  if (!name.ends_with(kPsycheSuffix)) return false;
  return !id_validate::validate_agent_id(name.substr(0, name.size() - kPsycheSuffix.size()));
}

void run_with_input(std::string_view input) {
  const std::string text = render_with_input(input);
  if (!text.empty()) (void)hook_reply::print(text);
}

std::string render_with_input(std::string_view /*input*/) { return render_active_perch_context(); }

void inject_active_perch_context() {
  const std::string text = render_active_perch_context();
  if (!text.empty()) (void)hook_reply::print(text);
}

std::string render_active_perch_context() {
  hook_output::PerchLookup lookup;
  return render_active_perch_context(lookup);
}

std::string render_active_perch_context(hook_output::PerchLookup& lookup) {
  std::string out;
  for (const auto& m : matching_perches(lookup)) {
    if (!m.live) {
      out += active_perch_block(m.id, false);
      continue;
    }
    agent_ids::bump(m.id, agent_ids::BumpKind::ReAttach);
    out += live_perch_text(m.id);
  }
  return out;
}

void emit_active_perch_block(std::string_view id, bool live) { (void)hook_reply::print(active_perch_block(id, live)); }

std::string active_perch_block(std::string_view id, bool live) {
  return fmt::format(fmt::runtime(live ? kLiveBlock : kListenerBlock), id);
}

std::string psyche_context_block(std::string_view id, std::string_view payload) {
  // A payload that spells the closing tag would end the block early and let
  // the rest pass for the host's own text.
  const std::string body = strings::replace_all(strings::trim_end(payload), kPsycheClose, "&lt;/psyche-context&gt;");
  return fmt::format("<psyche-context id=\"{}\">\n{}{}\n", id, body, kPsycheClose);
}

std::string orphan_warning(std::string_view id) { return fmt::format(fmt::runtime(kOrphanWarning), id); }

bool is_perch_pid_alive(std::string_view id) {
  if (!veskery::is_plain_component(id)) return false;
  const auto pid = process::get_pid_from_info(veskery::perch_dir(id));
  return pid && process::is_process_alive(*pid);
}

void inject_reorientation(std::string_view id, bool live) {
  (void)hook_reply::print_context("SessionStart", reorientation_text(id, live));
}

std::string reorientation_text(std::string_view id, bool live) {
  const std::string inner = live ? live_perch_text(id) : active_perch_block(id, false);
  return fmt::format(
      "<zenthra-reorientation id=\"{0}\" live=\"{1}\">\n"
      "This conversation was cleared or compacted, but its vesk perch \"{0}\" is still yours and still up. "
      "Carry on as \"{0}\"; the commands below work as before.\n"
      "\n"
      "{2}"
      "</zenthra-reorientation>",
      id, live ? "true" : "false", inner);
}

}  // namespace vesk::resume
