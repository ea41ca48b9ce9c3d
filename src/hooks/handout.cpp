#include "hooks/handout.hpp"

#include <algorithm>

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
size_t cut_before(std::string_view line, size_t part_start, size_t at) {
  for (size_t j = at; j > part_start + 1 && at - j < LONGEST_ESCAPE;) {
    --j;
    if (line[j] == ';' || line[j] == '>') break;
    if (line[j] == '&' || line[j] == '<') return j;
  }
  return at;
}

std::string part_line(std::string_view line, const std::vector<size_t>& starts, size_t index) {
  const size_t begin = starts[index - 1];
  const size_t end = index < starts.size() ? starts[index] : line.size();
  return fmt::format("<vesk_message_part n=\"{}\" of=\"{}\">{}</vesk_message_part>", index, starts.size(),
                     line.substr(begin, end - begin));
}

std::string more_line(int64_t waiting) {
  if (waiting == 1) return "1 more message waits and comes with the next hook.";
  return fmt::format("{} more messages wait and come with the next hooks.", waiting);
}

std::string render(std::string_view tag, const std::string& part, const std::vector<std::string>& lines,
                   int64_t waiting) {
  std::string out = tag.empty() ? std::string("<vesk_messages>") : fmt::format("<vesk_messages handout=\"{}\">", tag);
  out += '\n';
  if (!part.empty()) out.append(part).push_back('\n');
  for (const auto& line : lines) out.append(line).push_back('\n');
  out += CLOSING;
  if (waiting > 0) out.append("\n").append(more_line(waiting));
  return out;
}

std::string event_line(const spool::SpoolRow& row) { return envelope::render_event_line(spool::message_of(row)); }

}  // namespace

size_t part_capacity() { return hook_reply::MAX_OUTPUT_BYTES - BLOCK_RESERVE; }

std::vector<size_t> part_starts(std::string_view line, size_t capacity) {
  std::vector<size_t> starts{0};
  size_t cost = 0;
  for (size_t at = 0; at < line.size();) {
    const size_t n = unit_length(line, at);
    const size_t unit_cost = hook_reply::worst_case_bytes(line.substr(at, n));
    if (cost > 0 && cost + unit_cost > capacity) {
      const size_t cut = cut_before(line, starts.back(), at);
      starts.push_back(cut);
      cost = hook_reply::worst_case_bytes(line.substr(cut, at - cut));
    }
    cost += unit_cost;
    at += n;
  }
  return starts;
}

Block compose(const std::vector<spool::SpoolRow>& rows, int64_t pending, const std::optional<Progress>& progress,
              std::string_view tag, const Fits& fits) {
  Block block;
  if (rows.empty()) return block;
  const auto waiting_after = [&](size_t more_done) {
    return std::max<int64_t>(0, pending - static_cast<int64_t>(block.done.size() + more_done));
  };
  std::string part;
  // The next part of a message that did not fit one hook: the row stays the
  // oldest pending until its last part went out.
  const auto take_part = [&](size_t index) {
    const std::string line = event_line(rows.front());
    const auto starts = part_starts(line, part_capacity());
    index = std::clamp<size_t>(index, 1, starts.size());
    part = part_line(line, starts, index);
    if (index < starts.size()) {
      block.progress = Progress{rows.front().id, index + 1};
    } else {
      block.done.push_back(rows.front().id);
    }
  };
  size_t first = 0;
  if (progress && progress->row == rows.front().id) {
    take_part(progress->next);
    first = 1;
  }
  std::vector<std::string> lines;
  for (size_t i = first; i < rows.size() && !block.progress; ++i) {
    lines.push_back(event_line(rows[i]));
    if (!fits(render(tag, part, lines, waiting_after(1)))) {
      lines.pop_back();
      break;
    }
    block.done.push_back(rows[i].id);
  }
  if (part.empty() && lines.empty()) take_part(1);
  // Not one row would leave the tags and one part room to fit: hand out nothing
  // rather than more than the host shows.
  block.text = render(tag, part, lines, waiting_after(block.progress ? 1 : 0));
  if (!fits(block.text)) return Block{};
  return block;
}

}  // namespace vesk::handout
