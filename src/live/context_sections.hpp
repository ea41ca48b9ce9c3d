// The sections of a Psyche's context file (live/context owns the file): its
// second-level sections ("## " at the start of a line, the text before the
// first counting as the oldest), and what is left out when the file or a
// session's start must hold fewer of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::live::context_sections {

// The note that stands where older sections were left out.
inline constexpr std::string_view TRIMMED_HEADING = "## Older Sections Trimmed (";

// What a trim kept (the note first, then the newest sections) and the text it
// left out, in the file's order (an earlier note among it).
struct Trimmed {
  std::string kept;
  std::string dropped;
};

// The text within `cap` bytes: unchanged when it fits, else without its
// oldest sections and any earlier note, a note in their place that says when
// (`when`) and where they are (`where`, the end of its sentence), the note's
// own size counted. A last section that does not fit alone keeps its newest
// lines.
Trimmed keep_newest_sections(std::string_view text, size_t cap, std::string_view when, std::string_view where);

// The newest sections of a context that fit in `bound` bytes, for a session's
// start: the text unchanged when it fits, else `note` (one line that says
// where the older sections are) and the newest sections, as
// keep_newest_sections leaves them (the note's own size counted, a last
// section too large cut to its newest lines). A bound that holds nothing more
// than the note gives the note alone.
std::string newest_within(std::string_view text, size_t bound, std::string_view note);

}  // namespace vesk::live::context_sections
