// Reads the hooks' blocks of waiting messages as the session would: whole
// event lines, and the parts of a message split over several hooks joined
// back into its line, in the order they came.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

namespace vesk::test {

// A body of `size` bytes of numbered lines, each stretch telling where it
// stood: a part repeated or missing shows.
inline std::string numbered_body(size_t size) {
  std::string body;
  for (int i = 0; body.size() < size; ++i) body += fmt::format("[{:05}] the quick brown fox & the lazy dog é\n", i);
  body.resize(size);
  return body;
}

class BlockReader {
 public:
  // One block as the model got it (a prompt's text, a tool call's
  // additionalContext).
  void add(const std::string& block) {
    ++blocks_;
    for (size_t at = 0; at < block.size();) {
      const size_t part = block.find("<vesk_message_part ", at);
      const size_t event = block.find("<EVENT ", at);
      if (part == std::string::npos && event == std::string::npos) return;
      if (part < event) {
        at = read_part(block, part);
      } else {
        const size_t end = block.find('\n', event);
        lines_.push_back(block.substr(event, end - event));
        at = end;
      }
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }
  size_t blocks() const { return blocks_; }
  // Parts seen, as "n/of", in order.
  const std::vector<std::string>& parts() const { return parts_; }

 private:
  size_t read_part(const std::string& block, size_t part) {
    const size_t n_at = block.find("n=\"", part) + 3;
    const size_t of_at = block.find("of=\"", part) + 4;
    const std::string n = block.substr(n_at, block.find('"', n_at) - n_at);
    const std::string of = block.substr(of_at, block.find('"', of_at) - of_at);
    parts_.push_back(n + "/" + of);
    const size_t begin = block.find("\">", part) + 2;
    const std::string close = "</vesk_message_part>";
    const size_t end = block.find(close, begin);
    joined_ += block.substr(begin, end - begin);
    if (n == of) {
      lines_.push_back(joined_);
      joined_.clear();
    }
    return end + close.size();
  }

  std::string joined_;
  std::vector<std::string> lines_;
  std::vector<std::string> parts_;
  size_t blocks_ = 0;
};

}  // namespace vesk::test
