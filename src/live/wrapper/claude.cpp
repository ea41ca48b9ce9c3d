#include "live/wrapper/claude.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "road/envelope.hpp"

#include "common/strings.hpp"

namespace vesk::wrapper::claude {
namespace {

bool is_type_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The type of an opening tag "[[TYPE]]" at `at`, or empty.
std::string_view opening_type(std::string_view text, size_t at) {
  const size_t start = at + 2;
  size_t i = start;
  while (i < text.size() && i - start < 33 && is_type_char(text[i])) ++i;
  const size_t len = i - start;
  if (len == 0 || len > 32 || text.compare(i, 2, "]]") != 0) return {};
  return text.substr(start, len);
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
  while ((pos = response.find("[[", pos)) != std::string_view::npos) {
    const std::string_view type = opening_type(response, pos);
    if (type.empty()) {
      pos += 2;
      continue;
    }
    const size_t body = pos + type.size() + 4;
    const std::string close = fmt::format("[[/{}]]", type);
    const size_t end = response.find(close, body);
    if (end == std::string_view::npos) {
      pos = body;
      continue;
    }
    markers.push_back({std::string(type), std::string(strings::trim(response.substr(body, end - body)))});
    pos = end + close.size();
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
