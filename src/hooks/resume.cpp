#include "hooks/resume.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/guard.hpp"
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

// Characters the shell reads as something other than a letter of a word.
constexpr std::string_view kShellSpecial = " \t'\"`$\\;&|<>()*?[]{}~#!^";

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
  const auto& host = lookup.host();
  std::vector<Match> out;
  for (auto& [name, record] : *perches) {
    if (!is_printable_perch_name(name) || !hook_output::is_self_state(record.state)) continue;
    if (veskery_perches::is_worker_perch(name)) continue;
    if (!pid_counts_as_alive(record.pid)) continue;
    if (host && record.parent_pid && !lookup.owns(record)) continue;
    out.push_back(Match{std::move(name), record.state == PerchState::Live});
  }
  return out;
}

Piece fixed(std::string text) { return Piece{std::move(text), {}, {}, false}; }
// A piece of the same perch's block as the piece before it.
Piece joined(std::string text) { return Piece{std::move(text), {}, {}, true}; }

// The live block, the Psyche's context when there is one, and the warning
// when the perch's own poll is not running.
std::vector<Piece> live_perch_pieces(std::string_view id) {
  std::vector<Piece> out{fixed(active_perch_block(id, true))};
  if (auto payload = psyche_payload(id)) out.push_back(Piece{{}, std::string(id), std::move(*payload), true});
  if (!is_perch_pid_alive(id)) out.push_back(joined(orphan_warning(id)));
  return out;
}

std::vector<Piece> reorientation_pieces(std::string_view id, bool live) {
  std::vector<Piece> out{fixed(fmt::format(
      "<zenthra-reorientation id=\"{0}\" live=\"{1}\">\n"
      "This conversation was cleared or compacted, but its vesk perch \"{0}\" is still yours and still up. "
      "Carry on as \"{0}\"; the commands below work as before.\n"
      "\n",
      id, live ? "true" : "false"))};
  if (live) {
    for (auto& piece : live_perch_pieces(id)) out.push_back(std::move(piece));
  } else {
    out.push_back(fixed(active_perch_block(id, false)));
  }
  out.push_back(fixed("</zenthra-reorientation>"));
  // The whole reorientation of a perch is one block.
  for (size_t i = 1; i < out.size(); ++i) out[i].joins = true;
  return out;
}

// The payload as it stands in its block: trailing white space gone, and a
// closing tag it spells made harmless.
std::string psyche_body(std::string_view payload) {
  // A payload that spells the closing tag would end the block early and let
  // the rest pass for the host's own text.
  return strings::replace_all(strings::trim_end(payload), kPsycheClose, "&lt;/psyche-context&gt;");
}

// The longest start of `text` within `max` bytes that ends at a character's
// end, and at a line's end when that keeps at least half of it.
std::string_view head_of(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  const std::size_t line = text.rfind('\n', end);
  if (line != std::string_view::npos && line > 0 && line >= end / 2) end = line;
  return text.substr(0, end);
}

// The line that stands for the perches left out, whole.
std::string left_out_note(std::size_t perches) {
  return fmt::format("({} more {}, more than one session start can show: $VESK list shows them all)\n", perches,
                     perches == 1 ? "perch is up" : "perches are up");
}

// Where to read a context that gets no room at all.
std::string read_it_whole(std::string_view id) {
  return fmt::format("(The Psyche context is not shown here: $LIVE psyche-download {} prints it.)\n", id);
}

std::size_t least_room(const Piece& piece) { return read_it_whole(piece.psyche_of).size(); }

}  // namespace

int run() {
  // A hook: an unusable home prints nothing and never fails the host session.
  guard::swallow([] { run_with_input(hook_input::read_all_stdin()); });
  return 0;
}

bool is_printable_perch_name(std::string_view name) {
  if (!veskery::is_perch_id(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || kShellSpecial.find(c) != std::string_view::npos;
  });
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
  return fit(active_perch_pieces(lookup), hook_reply::MAX_OUTPUT_BYTES);
}

std::vector<Piece> active_perch_pieces(hook_output::PerchLookup& lookup) {
  std::vector<Piece> out;
  for (const auto& m : matching_perches(lookup)) {
    if (!m.live) {
      out.push_back(fixed(active_perch_block(m.id, false)));
      continue;
    }
    agent_ids::bump(m.id, agent_ids::BumpKind::ReAttach);
    for (auto& piece : live_perch_pieces(m.id)) out.push_back(std::move(piece));
  }
  return out;
}

std::string fit(const std::vector<Piece>& pieces, std::size_t budget) {
  // The least a piece can take: a context may shrink to its line naming the
  // command that prints it.
  const auto least = [](const Piece& piece) { return piece.psyche_of.empty() ? piece.text.size() : least_room(piece); };
  std::size_t need = 0;
  for (const auto& piece : pieces) need += least(piece);
  if (need > budget) {
    // Whole blocks while they fit, then one line for the perches left out.
    std::vector<Piece> kept;
    std::size_t perches = 0;
    for (const auto& piece : pieces) perches += piece.joins ? 0 : 1;
    std::size_t used = 0;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < pieces.size();) {
      std::size_t end = i + 1;
      std::size_t block = least(pieces[i]);
      for (; end < pieces.size() && pieces[end].joins; ++end) block += least(pieces[end]);
      // A reorientation ends without a line end: the note then needs one.
      const std::size_t note = left_out_note(perches - shown - 1).size() + 1;
      if (used + block + note > budget) break;
      kept.insert(kept.end(), pieces.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin() + static_cast<std::ptrdiff_t>(end));
      used += block;
      ++shown;
      i = end;
    }
    const std::string note = left_out_note(perches - shown);
    std::string out = fit(kept, budget > note.size() + 1 ? budget - note.size() - 1 : 0);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out.size() + note.size() <= budget ? out + note : out;
  }
  std::size_t fixed_size = 0;
  std::size_t reserved = 0;  // room every context keeps for its line naming the command
  for (const auto& piece : pieces) {
    if (piece.psyche_of.empty()) {
      fixed_size += piece.text.size();
    } else {
      reserved += least_room(piece);
    }
  }
  std::size_t left = budget - fixed_size;
  std::string out;
  for (const auto& piece : pieces) {
    if (piece.psyche_of.empty()) {
      out += piece.text;
      continue;
    }
    // The first context takes what the later ones do not need at the least.
    reserved -= least_room(piece);
    const std::size_t room = left > reserved ? left - reserved : 0;
    std::string block = psyche_context_block(piece.psyche_of, piece.payload);
    if (block.size() > room) block = cut_psyche_context_block(piece.psyche_of, piece.payload, room);
    left -= std::min(left, block.size());
    out += block;
  }
  return out;
}

std::string fit_printed(const std::vector<Piece>& pieces, std::size_t limit, const Printed& printed) {
  // The printed form (a JSON string) only grows the text, so each round
  // takes what it went over off the budget.
  std::size_t budget = limit;
  for (int round = 0; round < 16; ++round) {
    std::string out = fit(pieces, budget);
    const std::size_t size = printed(out);
    if (size <= limit) return out;
    const std::size_t over = size - limit;
    if (budget == 0) break;
    budget = budget > over ? budget - over : 0;
  }
  return {};
}

void emit_active_perch_block(std::string_view id, bool live) { (void)hook_reply::print(active_perch_block(id, live)); }

std::string active_perch_block(std::string_view id, bool live) {
  return fmt::format(fmt::runtime(live ? kLiveBlock : kListenerBlock), id);
}

std::string psyche_context_block(std::string_view id, std::string_view payload) {
  return fmt::format("<psyche-context id=\"{}\">\n{}{}\n", id, psyche_body(payload), kPsycheClose);
}

std::string cut_psyche_context_block(std::string_view id, std::string_view payload, std::size_t budget) {
  const std::string body = psyche_body(payload);
  const std::string open = fmt::format("<psyche-context id=\"{}\">\n", id);
  const auto cut_line = [&](std::size_t shown) {
    return fmt::format(
        "(The Psyche context above is cut: {} of {} bytes shown. $LIVE psyche-download {} prints it whole.)\n", shown,
        body.size(), id);
  };
  // The line is longest when it names the whole size twice.
  const std::size_t frame = open.size() + kPsycheClose.size() + 1 + cut_line(body.size()).size();
  if (budget <= frame) {
    std::string alone = read_it_whole(id);
    return alone.size() <= budget ? alone : std::string();
  }
  const std::string_view shown = head_of(body, budget - frame);
  return fmt::format("{}{}{}\n{}", open, shown, kPsycheClose, cut_line(shown.size()));
}

std::string orphan_warning(std::string_view id) { return fmt::format(fmt::runtime(kOrphanWarning), id); }

bool is_perch_pid_alive(std::string_view id) {
  if (!veskery::is_plain_component(id)) return false;
  const auto pid = process::get_pid_from_info(veskery::perch_dir(id));
  return pid && process::is_process_alive(*pid);
}

void inject_reorientation(const std::vector<Reoriented>& perches) {
  std::vector<Piece> pieces;
  for (const auto& perch : perches) {
    auto block = reorientation_pieces(perch.id, perch.live);
    if (!pieces.empty()) {
      // The blank line between two perches goes with the second.
      pieces.push_back(fixed("\n"));
      block.front().joins = true;
    }
    for (auto& piece : block) pieces.push_back(std::move(piece));
  }
  const auto printed = [](std::string_view text) { return hook_reply::printed_context_size("SessionStart", text); };
  (void)hook_reply::print_context("SessionStart", fit_printed(pieces, hook_reply::MAX_OUTPUT_BYTES, printed));
}

}  // namespace vesk::resume
