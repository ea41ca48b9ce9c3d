// The excerpt of Self's transcript that an echo commune summarises: the
// conversation lines newer than the commune cursor (what the user wrote, what
// Self answered or thought; no tool calls, tool results or bookkeeping), of
// which only the newest that fit a byte cap are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk::echo_excerpt {

namespace fs = std::filesystem;

// True when one transcript line (without its line end) is a conversation line
// stamped strictly after `cursor` (Unix seconds).
bool keep_line(std::string_view line, int64_t cursor);

struct ExcerptCounts {
  uint64_t bytes_written = 0;  // each line with its "\n"
  uint64_t lines_written = 0;
  uint64_t lines_unreadable = 0;  // not UTF-8, skipped
  // The newest second among the lines written; 0 when none was. The cursor
  // moves here once the excerpt has been summarised.
  int64_t newest_epoch = 0;

  bool operator==(const ExcerptCounts&) const = default;
};

// How long reading the transcript may take.
inline constexpr std::chrono::seconds READ_TIME_LIMIT{120};

// Copies the kept lines of `source` into `destination` (created or truncated,
// mode 0600), oldest first, each followed by "\n", after dropping the oldest
// until they fit `cap` bytes; a line that alone does not fit is left out, not
// the lines before it. Lines stamped at or after `before` are left for a later
// excerpt: a line of the second in which the excerpt is taken may still be
// followed by another of that second, which a cursor moved to that second
// would pass over. Reads in one pass in memory bounded by the cap. A source
// that cannot be opened, or is not a regular file (a FIFO is never waited
// on), creates nothing; a missing one is an error of kind NotFound. Reading
// stops with an error after READ_TIME_LIMIT.
Result<ExcerptCounts> extract_excerpt(const fs::path& source, const fs::path& destination, int64_t cursor,
                                      uint64_t cap, int64_t before = std::numeric_limits<int64_t>::max());

// The outcome of the excerpt step as the handler sees it.
struct ExcerptSource {
  enum class Kind { Ok, Missing, IoErr };
  Kind kind = Kind::Missing;
  ExcerptCounts counts;  // Ok only
  std::string error;     // IoErr only

  // Whether the cursor moves past the span: after Ok once its summary has
  // succeeded (to the newest line excerpted), after IoErr at once, so that a
  // span that cannot be read is not tried at every fire; Missing leaves it
  // for the next fire.
  bool bumps_cursor() const { return kind != Kind::Missing; }
  bool operator==(const ExcerptSource&) const = default;
};

ExcerptSource excerpt_source_from(const Result<ExcerptCounts>& result);

// What the handler reports about the step: the counts (zero unless Ok) and
// "ok", "missing" or "io_err".
struct ExcerptTag {
  uint64_t bytes_written = 0;
  uint64_t lines_written = 0;
  uint64_t lines_unreadable = 0;
  std::string tag;

  bool operator==(const ExcerptTag&) const = default;
};

ExcerptTag excerpt_source_tag(const ExcerptSource& source);

}  // namespace vesk::echo_excerpt
