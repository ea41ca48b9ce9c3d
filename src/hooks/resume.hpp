// Session resume: tells a starting session which perches of its Claude
// process are already up (tagged blocks the host adds to the model's context),
// and the reorientation of a cleared or compacted session.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "road/hook_output.hpp"

namespace vesk::resume {

// One part of a SessionStart context. Most parts are fixed text; a Psyche's
// stored context may run to tens of kilobytes, more than the host shows
// inline, and is the one part cut to fit.
struct Piece {
  std::string text;
  // For a Psyche context: the Self's id and the payload, rendered by
  // psyche_context_block, or cut to fit.
  std::string psyche_of;
  std::string payload;
  // Part of the same perch's block as the piece before it: a block goes out
  // whole or not at all.
  bool joins = false;
};

// `vesk session-resume`: reads its standard input to the end, then prints the
// active-perch blocks.
int run();

// The resume on input already read: the active-perch blocks.
void run_with_input(std::string_view input);
// The same text, for a caller that prints it inside another document.
std::string render_with_input(std::string_view input);

// Every block for every perch of this host process, in perch-name order;
// live perches are bumped in the project's agent-id file on the way. The
// text fits within hook_reply::MAX_OUTPUT_BYTES.
void inject_active_perch_context();
std::string render_active_perch_context();
std::string render_active_perch_context(hook_output::PerchLookup& lookup);
std::vector<Piece> active_perch_pieces(hook_output::PerchLookup& lookup);

// The pieces joined within `budget` bytes (never fewer than the host's count
// of UTF-16 code units). The fixed pieces always stand whole and in order, so
// that what follows a Psyche context (an orphan warning, another perch's
// block) is never pushed out; the Psyche contexts share what is left, and one
// that does not fit is cut with a line naming the command that prints it
// whole. When not every block fits even so, whole blocks go out in order
// while they fit, then one line says how many perches were left out and
// which command lists them.
std::string fit(const std::vector<Piece>& pieces, std::size_t budget);

// The bytes a text takes as the hook prints it (as a JSON string, say).
using Printed = std::function<std::size_t(std::string_view text)>;
// fit, with the budget shrunk until the printed text is within `limit`.
std::string fit_printed(const std::vector<Piece>& pieces, std::size_t limit, const Printed& printed);

void emit_active_perch_block(std::string_view id, bool live);
std::string active_perch_block(std::string_view id, bool live);
std::string psyche_context_block(std::string_view id, std::string_view payload);
// The block with the payload cut to at most `budget` bytes in all, the line
// naming `$LIVE psyche-download <id>` included; empty when not even that
// line fits.
std::string cut_psyche_context_block(std::string_view id, std::string_view payload, std::size_t budget);
std::string orphan_warning(std::string_view id);

// A perch name that may be printed into commands the model is told to run:
// a perch id (so `my.agent` is one) that the shell reads as one plain word,
// without blanks, quotes, control characters or anything it expands.
bool is_printable_perch_name(std::string_view name);

// The perch records a numeric pid of a living process ("BUSY" and other text
// pids give false).
bool is_perch_pid_alive(std::string_view id);

// A perch to reorient, and whether it is a live Self.
struct Reoriented {
  std::string id;
  bool live = false;
};

// Prints one SessionStart context line reorienting the session to its
// perches, within hook_reply::MAX_OUTPUT_BYTES.
void inject_reorientation(const std::vector<Reoriented>& perches);

}  // namespace vesk::resume
