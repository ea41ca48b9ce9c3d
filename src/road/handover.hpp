// The hand-over of a poll's line to the process that runs it: the Psyche's
// inner poll stores each message line it takes, in its perch's `handover/`
// directory, before it acknowledges the frame or marks the spool row. A
// message is then on disk from the moment its sender counts it delivered: a
// wrapper frozen, stopped or killed while its poll printed finds it there (or
// its successor does), and a poll that could not store it acknowledges
// nothing, so the sender spools it as after any failed delivery.
//
// Each file holds one line exactly as the poll printed it (the LF included),
// after a first line "row <id>" when it came from the perch's spool (so that
// a row whose line waits here is not handed over again), written whole through a temporary file and a rename, never synced: like the
// Psyche's queue it guards against the end of a process. The wrapper takes a
// line into its queue and only then removes the file; the file's name goes
// with the message into the queue, so a line taken twice (an end between the
// two steps) is known.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vesk::handover {

namespace fs = std::filesystem;

// Set to "1" on a poll whose caller takes its lines from the perch.
inline constexpr const char* HANDOVER_ENV = "VESK_POLL_HANDOVER";
// The longest line kept (a 16 MiB body grows by its escapes), and read back.
inline constexpr uint64_t LINE_LIMIT = 128ULL * 1024 * 1024;

// A test seam, read only by a process asked to hand its lines over: each
// store takes this many milliseconds more (a loaded machine's slow fsync).
inline constexpr const char* STORE_DELAY_ENV = "VESK_POLL_HANDOVER_STORE_DELAY_MS";

// True when this process was asked to hand its lines over (HANDOVER_ENV).
bool asked();

// A line waiting in the perch: its file's name and the file.
struct Line {
  std::string name;
  fs::path file;
};

// Stores one printed line (LF included) in the perch, under a new name;
// `row`: the spool row it came from.
Result<Line> put(const fs::path& perch, std::string_view line, std::optional<int64_t> row = std::nullopt);
// The lines waiting, oldest first; none when there are none or the directory
// cannot be read.
std::vector<Line> waiting(const fs::path& perch);
// The line's text, bounded by LINE_LIMIT; an error for anything else there.
Result<std::string> read(const Line& line);
// The spool row a waiting line came from; none for a frame's line, or one
// that cannot be read.
std::optional<int64_t> row_of(const Line& line);
// The spool rows whose lines wait in the perch.
std::set<int64_t> rows_waiting(const fs::path& perch);
// Removes the line once it is taken; a line already gone is no error.
Status remove(const Line& line);
// Renames a line that cannot be read out of the way, unread; true when done.
bool set_aside(const Line& line);

}  // namespace vesk::handover
