#include "live/context_sections.hpp"

#include <vector>

#include <fmt/format.h>

namespace vesk::live::context_sections {
namespace {

// The pieces of the text, oldest first: what stands before the first
// section, then each section.
std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    if (next < text.size() && text.substr(next).starts_with("## ")) {
      pieces.push_back(text.substr(start, next - start));
      start = next;
    }
    at = next;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

bool is_note(std::string_view piece) { return piece.starts_with(TRIMMED_HEADING); }

// Where to cut a text so that at most `room` bytes of its end remain: at a
// line's start, or, with no line end to cut at, between characters (the
// readers refuse a file that is not UTF-8).
size_t cut_for(std::string_view text, size_t room) {
  size_t cut = text.size() - std::min(text.size(), room);
  if (const size_t nl = text.find('\n', cut); nl != std::string_view::npos) return nl + 1;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return cut;
}

// The text within `cap` bytes behind `note`, its oldest sections and any
// earlier trim's note left out.
Trimmed keep_within(std::string_view text, size_t cap, const std::string& note) {
  // An earlier note goes, for the new one.
  const auto pieces = pieces_of(text);
  size_t kept = 0, last = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty() || is_note(pieces[i])) continue;
    kept += pieces[i].size();
    last = i;
  }
  size_t first = 0;
  for (; first < last && kept + note.size() > cap; ++first) {
    if (!is_note(pieces[first])) kept -= pieces[first].size();
  }
  Trimmed out{note, {}};
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool keep = i >= first && !is_note(pieces[i]);
    (keep ? out.kept : out.dropped) += pieces[i];
  }
  if (out.kept.size() <= cap) return out;
  // One section larger than the cap: its newest lines.
  const std::string whole = out.kept.substr(note.size());
  const size_t cut = cut_for(whole, cap - std::min(cap, note.size()));
  out.dropped += whole.substr(0, cut);
  out.kept = note + whole.substr(cut);
  return out;
}

}  // namespace

Trimmed keep_newest_sections(std::string_view text, size_t cap, std::string_view when, std::string_view where) {
  if (text.size() <= cap) return {std::string(text), {}};
  return keep_within(text, cap,
                     fmt::format("{}{})\nOlder sections were left out here to keep this file within {} bytes; {}.\n\n",
                                 TRIMMED_HEADING, when, cap, where));
}

std::string newest_within(std::string_view text, size_t bound, std::string_view note) {
  if (text.size() <= bound) return std::string(text);
  std::string line = fmt::format("{}\n\n", note);
  if (bound <= line.size()) return line;
  return keep_within(text, bound, line).kept;
}

}  // namespace vesk::live::context_sections
