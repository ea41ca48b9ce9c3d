#include "hooks/handout.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "hooks/hook_reply.hpp"
#include "road/envelope.hpp"

namespace vesk::handout {
namespace {

// Room in a part's block for all but the part's text, in its costliest form:
// the JSON reply around it, the opening with its tag, the part's tags with
// their numbers, the closing and the line of what waits, all escaped.
constexpr size_t BLOCK_RESERVE = 512;

// An escape of an event line ("&quot;", "<br>", "&#x1F;") is at most this long.
constexpr size_t LONGEST_ESCAPE = 10;

// Past the most a part can take, the line read for it holds a whole UTF-8
// sequence more, so that where the part ends never depends on where the
// read stopped.
constexpr size_t READ_MARGIN = 16;

constexpr std::string_view CLOSING = "</vesk_messages>";

// The length of the UTF-8 sequence at `at`, or 1 for a byte that starts none.
size_t unit_length(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t n = 1;
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  if (n == 1 || at + n > text.size() || !utf8::is_valid(text.substr(at, n))) return 1;
  return n;
}

// A cut just before `at` that does not fall inside an escape: back to the
// escape's first byte when one is open there.
size_t cut_before(std::string_view rest, size_t at) {
  for (size_t j = at; j > 1 && at - j < LONGEST_ESCAPE;) {
    --j;
    if (rest[j] == ';' || rest[j] == '>') break;
    if (rest[j] == '&' || rest[j] == '<') return j;
  }
  return at;
}

std::string part_line(std::string_view text, size_t index, size_t of) {
  return fmt::format("<vesk_message_part n=\"{}\" of=\"{}\">{}</vesk_message_part>", index, of, text);
}

std::string more_line(int64_t waiting) {
  if (waiting == 1) return "1 more message waits and comes with the next hook.";
  return fmt::format("{} more messages wait and come with the next hooks.", waiting);
}

// Reads `n` bytes of a row's body from `at` (fewer at its end); none when the
// read failed.
using ReadBody = std::function<std::optional<std::string>(size_t at, size_t n)>;

// A message's event line as head, body and tail (envelope::LineShape), over
// a body that is read a slice at a time: the whole row in memory, or a
// reader that fetches only the slice from the spool.
struct Line {
  Line(std::string head_text, bool escape, std::string_view tail_text, size_t begin, size_t end, ReadBody reader)
      : head(std::move(head_text)), escaped(escape), tail(tail_text), body_begin(begin), body_end(end),
        read(std::move(reader)) {
    // The escape goes byte by byte: each byte value always gives the same text.
    for (size_t c = 0; c < byte_size.size(); ++c) byte_size[c] = render(std::string(1, static_cast<char>(c))).size();
  }

  std::string render(std::string_view body) const {
    return escaped ? envelope::event_body_escape(body) : std::string(body);
  }

  std::string head;
  bool escaped = true;
  std::string_view tail;
  size_t body_begin = 0;  // where the message's body begins in the row's (after a sender line)
  size_t body_end = 0;
  ReadBody read;
  std::array<size_t, 256> byte_size{};  // what each byte of the body gives in the line
};

// Where a part begins: in the head, or at a byte of the row's body (the tail
// when that is its end).
struct Cursor {
  bool in_head = true;
  size_t head_at = 0;
  size_t body_at = 0;
};

// The line from `at` on, at least `want` bytes of it unless the line ends
// first, with the slice of the body it renders.
struct Window {
  std::string text;
  size_t head_part = 0;  // bytes of `text` taken from the head
  std::string body;      // the body's bytes rendered after them
  size_t body_from = 0;
  bool ends_line = false;
};

std::optional<Window> window_at(const Line& line, const Cursor& at, size_t want) {
  Window w;
  if (at.in_head) w.text = line.head.substr(std::min(at.head_at, line.head.size()));
  w.head_part = w.text.size();
  w.body_from = at.in_head ? line.body_begin : at.body_at;
  if (w.body_from > line.body_end) return std::nullopt;
  // Every byte of the body gives at least one byte of the line.
  const size_t wanted = want > w.text.size() ? want - w.text.size() : 0;
  const size_t n = std::min(wanted, line.body_end - w.body_from);
  if (n > 0) {
    auto body = line.read(w.body_from, n);
    if (!body || body->size() != n) return std::nullopt;
    // Only as much of it as gives `wanted` bytes of the line.
    size_t rendered = 0;
    size_t used = 0;
    while (used < n && rendered < wanted) rendered += line.byte_size[static_cast<unsigned char>((*body)[used++])];
    body->resize(used);
    w.body = std::move(*body);
    w.text += line.render(w.body);
  }
  // Short of the body's end the text already holds `want` bytes.
  w.ends_line = w.body_from + w.body.size() == line.body_end;
  if (w.ends_line) w.text += line.tail;
  return w;
}

// The cursor `length` bytes of the window further on; none when that is not
// a place a part can begin (inside an escape, or inside the tail), which the
// cuts never make.
std::optional<Cursor> advance(const Line& line, const Cursor& at, const Window& w, size_t length) {
  if (at.in_head && length < w.head_part) return Cursor{true, at.head_at + length, 0};
  const size_t rendered = length - w.head_part;
  size_t taken = 0;
  size_t bytes = 0;
  while (taken < rendered && bytes < w.body.size()) taken += line.byte_size[static_cast<unsigned char>(w.body[bytes++])];
  if (taken != rendered) return std::nullopt;
  return Cursor{false, 0, w.body_from + bytes};
}

// One part: its text, and where the next begins (none after the last).
struct Part {
  std::string text;
  std::optional<Cursor> next;
  bool last = false;
};

std::optional<Part> part_at(const Line& line, const Cursor& at) {
  const size_t capacity = part_capacity();
  const auto w = window_at(line, at, capacity + READ_MARGIN);
  if (!w) return std::nullopt;
  const size_t length = part_length(w->text, capacity);
  Part part{w->text.substr(0, length), std::nullopt, w->ends_line && length == w->text.size()};
  if (!part.last) {
    part.next = advance(line, at, *w, length);
    if (!part.next) return std::nullopt;
  }
  return part;
}

Line line_of_row(std::string_view perch_id, const spool::SpoolRow& row) {
  const protocol::Message message = spool::message_of(row);
  envelope::LineShape shape = envelope::event_line_shape(perch_id, message);
  const std::string_view body = row.body;
  return Line(std::move(shape.head), shape.escaped, shape.tail, body.size() - message.body.size(), body.size(),
              [body](size_t at, size_t n) -> std::optional<std::string> {
                if (at > body.size()) return std::nullopt;
                return std::string(body.substr(at, n));
              });
}

// Part `index` of a message, counted through the whole line (which also
// gives the number of parts).
struct Counted {
  std::string line;  // the part's <vesk_message_part> line
  std::optional<Progress> progress;  // where the message stands after it; none after the last part
  size_t index = 1;
};

std::optional<Counted> counted_part(std::string_view perch_id, const spool::SpoolRow& row, size_t index) {
  const Line line = line_of_row(perch_id, row);
  index = std::max<size_t>(index, 1);
  std::optional<Part> asked;
  Cursor at;
  size_t of = 0;
  for (;;) {
    auto part = part_at(line, at);
    if (!part) return std::nullopt;
    ++of;
    // An index past the end (a place recorded for another message) asks
    // for the last part.
    if (of == index || (part->last && !asked)) asked = *part;
    if (part->last) break;
    at = *part->next;
  }
  index = std::min(index, of);
  Counted out{part_line(asked->text, index, of), std::nullopt, index};
  if (!asked->last) {
    Progress next{row.id, index + 1, of, std::nullopt, !line.escaped};
    if (!asked->next->in_head) next.body_at = asked->next->body_at;
    out.progress = next;
  }
  return out;
}

// Builds one block: a part first when one goes out, then whole lines while
// they fit, then the line of what waits.
class Composer {
 public:
  Composer(int64_t pending, std::string_view tag, const Fits& fits) : pending_(pending), tag_(tag), fits_(fits) {}

  bool splitting() const { return block_.progress.has_value(); }

  // `index`: the part's number; a last part after the first ends the message.
  void take_part(std::string line, std::optional<Progress> progress, int64_t row, size_t index) {
    part_ = std::move(line);
    block_.progress = std::move(progress);
    if (block_.progress) return;
    block_.done.push_back(row);
    if (index > 1) block_.ends = row;
  }

  // The rows from `first` on, whole and oldest first, while they fit; the
  // number taken. Most hooks take all they read, which one look settles.
  size_t take_whole(std::string_view perch_id, const std::vector<spool::SpoolRow>& rows, size_t first) {
    for (size_t i = first; i < rows.size(); ++i) {
      // A body larger than any block holds is split, never rendered whole.
      const protocol::Message message = spool::message_of(rows[i]);
      if (message.body.size() > hook_reply::MAX_OUTPUT_BYTES) break;
      lines_.push_back(envelope::render_event_line(perch_id, message));
    }
    if (lines_.empty() || fits_now()) return take_ids(rows, first, lines_.size());
    const std::vector<std::string> all = std::move(lines_);
    lines_.clear();
    for (const auto& line : all) {
      lines_.push_back(line);
      if (!fits_now()) {
        lines_.pop_back();
        break;
      }
    }
    return take_ids(rows, first, lines_.size());
  }

  // Nothing at all when even the tags and one part would not fit.
  Block finish() {
    block_.text = text(0);
    if (block_.text != fitted_ && !fits_(block_.text)) return Block{};
    return std::move(block_);
  }

 private:
  // The block with the lines taken so far, `more_done` of them not yet
  // counted as done.
  std::string text(size_t more_done) const {
    const auto done = static_cast<int64_t>(block_.done.size() + more_done);
    const int64_t waiting = std::max<int64_t>(0, pending_ - done - (splitting() ? 1 : 0));
    std::string out = tag_.empty() ? std::string("<vesk_messages>") : fmt::format("<vesk_messages handout=\"{}\">", tag_);
    out += '\n';
    if (!part_.empty()) out.append(part_).push_back('\n');
    for (const auto& line : lines_) out.append(line).push_back('\n');
    out += CLOSING;
    if (waiting > 0) out.append("\n").append(more_line(waiting));
    return out;
  }

  // Whether the block fits with every line taken so far counted as done.
  bool fits_now() {
    std::string candidate = text(lines_.size());
    if (!fits_(candidate)) return false;
    fitted_ = std::move(candidate);
    return true;
  }

  size_t take_ids(const std::vector<spool::SpoolRow>& rows, size_t first, size_t count) {
    for (size_t i = first; i < first + count; ++i) block_.done.push_back(rows[i].id);
    return count;
  }

  int64_t pending_;
  std::string_view tag_;
  const Fits& fits_;
  Block block_;
  std::string part_;
  std::vector<std::string> lines_;
  std::string fitted_;  // the last text found to fit
};

}  // namespace

size_t part_capacity() { return hook_reply::MAX_OUTPUT_BYTES - BLOCK_RESERVE; }

size_t part_length(std::string_view rest, size_t capacity) {
  // Most of a line is ASCII: its costs are looked up, not worked out per byte.
  std::array<uint8_t, 0x80> ascii_cost{};
  for (size_t c = 0; c < ascii_cost.size(); ++c) {
    const char ch = static_cast<char>(c);
    ascii_cost[c] = static_cast<uint8_t>(hook_reply::worst_case_bytes(std::string_view(&ch, 1)));
  }
  size_t cost = 0;
  for (size_t at = 0; at < rest.size();) {
    const auto lead = static_cast<unsigned char>(rest[at]);
    const size_t n = lead < 0x80 ? 1 : unit_length(rest, at);
    const size_t unit_cost = lead < 0x80 ? ascii_cost[lead] : hook_reply::worst_case_bytes(rest.substr(at, n));
    if (cost > 0 && cost + unit_cost > capacity) return cut_before(rest, at);
    cost += unit_cost;
    at += n;
  }
  return rest.size();
}

std::vector<size_t> part_starts(std::string_view line, size_t capacity) {
  std::vector<size_t> starts{0};
  for (size_t at = 0;;) {
    at += part_length(line.substr(at), capacity);
    if (at >= line.size()) return starts;
    starts.push_back(at);
  }
}

bool resumable(const Progress& progress) {
  return progress.row > 0 && progress.of > 0 && progress.next >= 2 && progress.next <= progress.of &&
         progress.body_at.has_value();
}

std::optional<spool_parts::Parts> parts_of(const std::optional<Progress>& progress, std::string_view session,
                                           std::string_view tag) {
  // A record that neither a session nor a transcript could ever count is none.
  if (!progress || !resumable(*progress) || (session.empty() && tag.empty())) return std::nullopt;
  return spool_parts::Parts{progress->row,      std::string(session), progress->next,  progress->of,
                            *progress->body_at, progress->raw,        std::string(tag)};
}

Progress progress_of(const spool_parts::Parts& parts) {
  return Progress{parts.row, parts.next, parts.of, parts.body_at, parts.raw};
}

Block compose(std::string_view perch_id, const std::vector<spool::SpoolRow>& rows, int64_t pending,
              const std::optional<Progress>& progress, std::string_view tag, const Fits& fits) {
  if (rows.empty()) return {};
  Composer composer(pending, tag, fits);
  // A message split over earlier hooks stays the oldest pending until its
  // last part went out.
  const bool going_on = progress && progress->row == rows.front().id;
  if (going_on) {
    auto part = counted_part(perch_id, rows.front(), progress->next);
    if (!part) return {};
    composer.take_part(std::move(part->line), std::move(part->progress), rows.front().id, part->index);
  }
  if (composer.splitting()) return composer.finish();
  // The oldest message, too large for any hook, is split from its first part.
  if (composer.take_whole(perch_id, rows, going_on ? 1 : 0) == 0 && !going_on) {
    auto part = counted_part(perch_id, rows.front(), 1);
    if (!part) return {};
    composer.take_part(std::move(part->line), std::move(part->progress), rows.front().id, part->index);
  }
  return composer.finish();
}

std::optional<Block> compose_part(const spool_take::RowSlices& row, const Progress& progress, std::string_view tag,
                                  const Fits& fits) {
  if (!resumable(progress) || row.id != progress.row || *progress.body_at > row.body_size) return std::nullopt;
  const Line line({}, !progress.raw, envelope::line_tail(!progress.raw), 0, row.body_size, row.read);
  const auto part = part_at(line, Cursor{false, 0, *progress.body_at});
  // A part that ends the line must be the last by number, and the reverse.
  if (!part || part->last != (progress.next == progress.of)) return std::nullopt;
  std::optional<Progress> next;
  if (!part->last) next = Progress{row.id, progress.next + 1, progress.of, part->next->body_at, progress.raw};
  Composer composer(row.pending, tag, fits);
  composer.take_part(part_line(part->text, progress.next, progress.of), std::move(next), row.id, progress.next);
  Block block = composer.finish();
  if (block.text.empty()) return std::nullopt;
  return block;
}

}  // namespace vesk::handout
