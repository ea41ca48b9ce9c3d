#include "vesk/hooks.hpp"

#include <system_error>

#include "common/guard.hpp"
#include "common/hook_input.hpp"
#include "common/hook_output.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/veskery.hpp"
#include "vesk/hook_reply.hpp"
#include "vesk/poll_envelope.hpp"
#include "vesk/version_changelog.hpp"

namespace vesk::hooks {
namespace {

namespace fs = std::filesystem;

bool poll_is_listening(std::string_view id, const fs::path& base) {
  const auto pid = registry::lookup_pid(id, base);
  return pid && types::is_process_alive(*pid);
}

// Hands the perch's oldest pending rows to `print`; they count as delivered only
// when it succeeds. A perch that never had a message has no spool to open.
template <class Print>
void hand_out(std::string_view input, Print print) {
  const auto id = session_perch(input);
  if (!id) return;
  const fs::path base = veskery::veskery_dir();
  std::error_code ec;
  if (!fs::exists(base / *id / "spool.db", ec)) return;
  // The stream poll delivers to its own session; the hooks would race it.
  if (poll_is_listening(*id, base)) return;
  // A poll that registers after that check, or one that has unregistered but
  // not yet marked what it printed, still holds the drain lock.
  const auto lock = spool::DrainLock::try_acquire(*id, base);
  if (!lock) return;
  // One batch, bounded as the poll's: the rest goes out at the next prompt or
  // tool call rather than in one context the host cannot usefully show.
  (void)spool::drain_batch_to(*id, base, spool::BatchLimits{},
                            [&](const std::vector<protocol::Message>& drained) { return print(render_messages(drained)); });
}

int guarded(void (*work)(std::string_view)) {
  guard::swallow([&] {
    const std::string input = hook_input::read_all_stdin();
    work(input);
  });
  return 0;
}

void check(std::string_view input) {
  const auto fields = hook_input::parse(input, {"hook_event_name"});
  if (!fields) return;
  const auto event = fields->text("hook_event_name");
  // The host shows a Stop hook's output to nobody: no messages there.
  if (event == "Stop") {
    version_changelog::remind_on_stop(input);
    return;
  }
  if (event && event != "PreToolUse") return;
  hand_out(input, [](const std::string& text) { return hook_reply::print_context("PreToolUse", text); });
}

void prompt(std::string_view input) {
  hand_out(input, [](const std::string& text) { return hook_reply::print(text + "\n"); });
}

void read_only(std::string_view /*input*/) {}

}  // namespace

int run_check() { return guarded(check); }
int run_prompt() { return guarded(prompt); }
int run_subagent_start() { return guarded(read_only); }
int run_subagent_stop() { return guarded(read_only); }

std::string render_messages(const std::vector<protocol::Message>& drained) {
  std::string out = "<vesk_messages>\n";
  for (const auto& message : drained) {
    out += poll::render_event_line(message);
    out += '\n';
  }
  out += "</vesk_messages>";
  return out;
}

std::optional<std::string> session_perch(std::string_view input) {
  const auto fields = hook_input::parse(input, {"session_id", "agent_id"});
  if (!fields || fields->has("agent_id")) return std::nullopt;
  const auto session = fields->text("session_id");
  if (!session) return std::nullopt;
  auto id = hook_output::find_perch_by_session(*session);
  if (!id || !veskery::is_plain_component(*id)) return std::nullopt;
  return id;
}

}  // namespace vesk::hooks
