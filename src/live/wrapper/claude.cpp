#include "live/wrapper/claude.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "road/envelope.hpp"

#include "common/strings.hpp"

namespace vesk::wrapper::claude {
namespace {

bool is_type_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr size_t MAX_TYPE_LEN = 32;

// A tag "[[TYPE]]" or "[[/TYPE]]" that starts at `at`.
struct Tag {
  std::string_view type;
  bool closing = false;
  size_t end = 0;  // just past its "]]"
};

// Looks at most MAX_TYPE_LEN + 5 bytes ahead, so a scan over every position
// stays linear.
std::optional<Tag> tag_at(std::string_view text, size_t at) {
  if (text.compare(at, 2, "[[") != 0) return std::nullopt;
  Tag tag;
  size_t start = at + 2;
  if (start < text.size() && text[start] == '/') {
    tag.closing = true;
    ++start;
  }
  size_t i = start;
  while (i < text.size() && i - start <= MAX_TYPE_LEN && is_type_char(text[i])) ++i;
  const size_t len = i - start;
  if (len == 0 || len > MAX_TYPE_LEN || text.compare(i, 2, "]]") != 0) return std::nullopt;
  tag.type = text.substr(start, len);
  tag.end = i + 2;
  return tag;
}

// An opening tag and the first closing tag of its type after it.
struct Match {
  size_t open = 0;
  Tag tag;
  size_t close = 0;
  size_t close_end = 0;
};

// Every opening tag that has a closing tag of its type somewhere after it,
// in order of appearance. One pass from the end, remembering the nearest
// closing tag of each type seen so far: each position is looked at once,
// whatever the text holds.
std::vector<Match> closed_openings(std::string_view text) {
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> nearest_close;
  std::vector<Match> found;
  for (size_t at = text.size(); at-- > 0;) {
    if (text[at] != '[') continue;
    auto tag = tag_at(text, at);
    if (!tag) continue;
    if (tag->closing) {
      nearest_close[tag->type] = {at, tag->end};
      continue;
    }
    auto close = nearest_close.find(tag->type);
    if (close != nearest_close.end()) found.push_back({at, *tag, close->second.first, close->second.second});
  }
  std::reverse(found.begin(), found.end());
  return found;
}

std::array<unsigned char, 16> random_bytes() {
  std::array<unsigned char, 16> b{};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  if (fd >= 0) {
    while (got < b.size()) {
      const ssize_t n = ::read(fd, b.data() + got, b.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  if (got < b.size()) {
    std::random_device rd;
    std::mt19937_64 gen(rd() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (auto& x : b) x = static_cast<unsigned char>(gen());
  }
  return b;
}

}  // namespace

std::vector<Marker> parse_markers(std::string_view response) {
  std::vector<Marker> markers;
  size_t pos = 0;
  for (const Match& m : closed_openings(response)) {
    if (m.open < pos) continue;  // inside an earlier marker's content
    const std::string_view content = response.substr(m.tag.end, m.close - m.tag.end);
    markers.push_back({std::string(m.tag.type), std::string(strings::trim(content))});
    pos = m.close_end;
  }
  return markers;
}

std::string marker_body(std::string_view content) {
  if (envelope::body_is_typed_event_envelope(content)) return " " + std::string(content);
  return std::string(content);
}

std::string new_session_uuid() {
  auto b = random_bytes();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::vector<std::string> start_args(const std::string& session_uuid) { return {"-p", "--session-id", session_uuid}; }

std::vector<std::string> resume_args(const std::string& session_uuid) { return {"-p", "--resume", session_uuid}; }

subprocess::EnvList run_env() {
  subprocess::EnvList env;
  for (auto& entry : subprocess::env_with("VESK_SKIP_RESUME", "1")) {
    if (!subprocess::env_key_eq(entry.first, "VESK_SESSION_ID")) env.push_back(std::move(entry));
  }
  return env;
}

}  // namespace vesk::wrapper::claude
