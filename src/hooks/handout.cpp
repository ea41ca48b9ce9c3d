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

// Builds one block: a part first when one goes out, then whole lines while
// they fit, then the line of what waits.
class Composer {
 public:
  Composer(std::string_view perch_id, int64_t pending, std::string_view tag, const Fits& fits)
      : perch_id_(perch_id), pending_(pending), tag_(tag), fits_(fits) {}

  bool splitting() const { return block_.progress.has_value(); }

  std::string event_line(const spool::SpoolRow& row) const {
    return envelope::render_event_line(perch_id_, spool::message_of(row));
  }

  // Part `index` (clamped to the parts there are) of the row's line.
  void take_part(const spool::SpoolRow& row, size_t index) {
    const std::string line = event_line(row);
    const auto starts = part_starts(line, part_capacity());
    index = std::clamp<size_t>(index, 1, starts.size());
    part_ = part_line(line, starts, index);
    if (index < starts.size()) {
      block_.progress = Progress{row.id, index + 1};
    } else {
      block_.done.push_back(row.id);
    }
  }

  // The rows from `first` on, whole and oldest first, while they fit; the
  // number taken. Most hooks take all they read, which one look settles.
  size_t take_whole(const std::vector<spool::SpoolRow>& rows, size_t first) {
    for (size_t i = first; i < rows.size(); ++i) lines_.push_back(event_line(rows[i]));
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

  std::string_view perch_id_;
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

Block compose(std::string_view perch_id, const std::vector<spool::SpoolRow>& rows, int64_t pending, const std::optional<Progress>& progress,
              std::string_view tag, const Fits& fits) {
  if (rows.empty()) return {};
  Composer composer(perch_id, pending, tag, fits);
  // A message split over earlier hooks stays the oldest pending until its
  // last part went out.
  const bool going_on = progress && progress->row == rows.front().id;
  if (going_on) composer.take_part(rows.front(), progress->next);
  if (composer.splitting()) return composer.finish();
  // The oldest message, too large for any hook, is split from its first part.
  if (composer.take_whole(rows, going_on ? 1 : 0) == 0 && !going_on) composer.take_part(rows.front(), 1);
  return composer.finish();
}

}  // namespace vesk::handout
