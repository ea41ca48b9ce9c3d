// The Psyche context store: per Self id, a Markdown context file and a memory
// file in the psyche directory (veskery::context_file, veskery::memory_file).
// What a Psyche remembers between sessions is read from here (the download
// payload), grows here (pending drop files, saves, the post-signoff
// amendment), and every rewrite is recorded in the store's Git history.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vesk::live::context {

namespace fs = std::filesystem;

// The token by which a missing context is reported ("NO-CONTEXT:<id> ...").
// The plugin's skill recognises it; its hyphen sets it apart from fork's
// "NO_CONTEXT:".
inline constexpr std::string_view NO_CONTEXT_PREFIX = "NO-CONTEXT:";

// Headings the store itself knows.
inline constexpr std::string_view PULSE_LOG_HEADING = "## Pulse Log (gen";
// The most a context file holds: what its readers read. Each writer keeps the
// file within it by leaving its oldest sections out, with a copy of them kept
// first: in the store's Git history, else in a file beside the context
// (veskery::trimmed_context_file), else the write is refused and the file
// stays whole. So the file never grows past what a download, a save or the
// Psyche's start can read, and no section goes without a copy.
inline constexpr size_t MAX_CONTEXT_BYTES = 16 * 1024 * 1024;

// The memory block, the context file and the pending drop files of Self's
// project (drop_files::project_dir_of), as one text; none when the store holds
// nothing for the id. Folds the drop files into the context file.
std::optional<std::string> download_payload(std::string_view self_id);
// The same without the pulse log, for injection into a session.
std::optional<std::string> download_payload_for_injection(std::string_view self_id);

// Folds each drop file of the project into the context file as a pending
// section (appended to `out` too), under the store's lock, and deletes it
// once written. True when a section was appended.
bool append_pending_sections(std::string& out, const fs::path& project_dir, std::string_view self_id);

// How much of the context a session of the Psyche starts with, well under
// what a model takes (a few hundred kilobytes in all); the environment
// variable names another bound, in bytes.
inline constexpr size_t START_CONTEXT_BYTES = 400 * 1000;
inline constexpr const char* START_CONTEXT_VARIABLE = "VESK_PSYCHE_START_CONTEXT_BYTES";
size_t start_context_bound();

// The context a session of the Psyche starts with: the context file without
// its pulse log, its newest sections within `bound` bytes, with one line that
// says the older ones are in the file. None when there is no context file.
std::optional<std::string> context_for_start(std::string_view self_id, size_t bound);

// The text before the first line that begins with "## Pulse Log (gen", less
// trailing white space, plus one LF; the text unchanged when it has none.
std::string strip_pulse_log(std::string_view text);

// A text with `section` placed just before the first pulse-log heading, or at
// the end when it has none.
std::string insert_before_pulse_log(std::string_view text, std::string_view section);

struct AmendSignoffOutcome {
  bool amended = false;
};

// Appends a "## Post-Signoff Amendment" section to an existing context file,
// moves Self's commune cursor and records a version, under the store's lock
// as a save; an error, after the write, when the version could not be
// recorded (none when git cannot run at all: Self is told).
Result<AmendSignoffOutcome> amend_signoff_result(std::string_view self_id, std::string_view body);

// Inserts a dated "## Context Save" section before the pulse log (the file is
// created when missing, and its oldest sections are left out when it would
// pass MAX_CONTEXT_BYTES) and records a version, holding the store's lock
// from its read to its commit; an error, after the write, when the version
// could not be recorded (none when git cannot run at all: Self is told).
Status context_save_result(std::string_view self_id, std::string_view summary);

// Removes the context, memory and status files and records the removal.
// The value lists the files that were removed.
Result<std::vector<fs::path>> clear_psyche_result(std::string_view self_id);

// The error text when the context or memory file of the id is larger than
// the store reads (veskery::ReadLimits): the download would skip it as
// missing.
std::optional<std::string> oversized_store_file(std::string_view self_id);

// One red line on standard error: ESC[31m "⚠ " message ESC[0m LF.
void eprint_warning_line(std::string_view message);

// The values of `live psyche-download [SELF_ID]`.
struct PsycheDownloadArgs {
  std::optional<std::string> self_id;
};

// The values of `live context-save SELF_ID [SUMMARY]...`.
struct ContextSaveArgs {
  std::string self_id;
  std::vector<std::string> summary;
};

// The values of `live clear-psyche [SELF_ID]`.
struct ClearPsycheArgs {
  std::optional<std::string> self_id;
};

// The values of `live amend-signoff SELF_ID [MESSAGE]...`.
struct AmendSignoffArgs {
  std::string self_id;
  std::vector<std::string> message;
};

// The command handlers.
int run_download(const PsycheDownloadArgs& args);
int run_context_save(const ContextSaveArgs& args);
int run_clear_psyche(const ClearPsycheArgs& args);
int run_amend_signoff(const AmendSignoffArgs& args);

}  // namespace vesk::live::context
