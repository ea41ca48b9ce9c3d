#include "live/signoff.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <system_error>

#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "live/live_ids.hpp"
#include "road/deliver.hpp"
#include "road/envelope.hpp"
#include "road/perch_stop.hpp"
#include "road/soft_stop.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::live::signoff {

namespace fs = std::filesystem;
namespace {

// Delivery may stop on a broken home directory; a signoff goes on regardless.
// It goes in Self's name: the Psyche's poll passes an init_signoff on only
// from its own Self.
void deliver_guarded(std::string_view target, std::string_view self_id, std::string_view body) {
  try {
    deliver::deliver_body(target, self_id, body);
  } catch (const std::exception&) {
  }
}

}  // namespace

Result<SignoffOutcome> signoff_result(std::string_view self_id, bool has_psyche,
                                      const std::optional<std::string>& message) {
  if (has_psyche) {
    const std::string psyche = live_ids::psyche_id(self_id);
    std::error_code ec;
    if (fs::exists(veskery::ready_file(psyche), ec)) {
      // The envelope reaches the wrapper through the Psyche's poll, which
      // passes it on only as one line: the message's line breaks are escaped.
      std::optional<std::string> escaped;
      if (message) escaped = envelope::one_line_escape(*message);
      deliver_guarded(psyche, self_id, envelope::compose_init_signoff_payload(time::format_timestamp(), escaped));
      veskery_perches::bump_last_commune_epoch(self_id);
    }
  }
  const fs::path self_dir = veskery::perch_dir(self_id);
  // Pid 1 and this process are never ours to end; the check `stop` makes
  // keeps a reused pid alive, a process of this tool that serves another
  // perch included.
  if (auto pid = process::get_pid_from_info(self_dir); pid && *pid >= 2 && *pid != static_cast<uint32_t>(::getpid())) {
    perch_stop::kill_if_perch_process(*pid, self_id);
  }
  soft_stop::soft_stop_perch(self_dir, self_id);
  return SignoffOutcome{true, has_psyche};
}

bool parse_has_psyche(const std::optional<std::string>& text) {
  if (!text) return true;
  const std::string v = strings::ascii_lower(*text);
  return !(v == "false" || v == "0" || v == "no");
}

namespace {

int signoff_command(std::string_view id, const std::optional<std::string>& has_psyche_text,
                    const std::optional<std::string>& message) {
  if (!live_ids::check_id("SIGNOFF", id)) return 1;
  if (message && !utf8::is_valid(*message)) {
    live_ids::print_error("SIGNOFF", "the message is not valid UTF-8");
    return 1;
  }
  const bool has_psyche = parse_has_psyche(has_psyche_text);
  auto outcome = signoff_result(id, has_psyche, message);
  if (!outcome) {
    live_ids::print_error("SIGNOFF", outcome.error().message);
    return 1;
  }
  std::printf("SIGNED_OFF:%s%s\n", std::string(id).c_str(), outcome->has_psyche ? "" : " (no psyche)");
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int run(const SignoffArgs& args) { return signoff_command(args.id, args.has_psyche, args.message); }

int run_deprecated(std::string_view word, const DeprecatedSignoffArgs& args) {
  std::fprintf(stderr, "[vesk] '%s' is deprecated; use 'live signoff' instead\n", std::string(word).c_str());
  return signoff_command(args.id, args.has_psyche, std::nullopt);
}

}  // namespace vesk::live::signoff
