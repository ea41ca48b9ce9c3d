/*
 * Maps each top-level command value to its handler in the hooks, live and road modules. `dispatch`
 * visits whichever alternative the command's value holds, overload resolution picks the `handle`
 * for that type, and the handler's return value becomes the process exit status. Each `handle`
 * only forwards; parsing and validation happen before any of them is reached.
 */
#include "cli/dispatch.hpp"

#include <variant>

#include "hooks/cleanup.hpp"
#include "hooks/hook_idle.hpp"
#include "hooks/hooks.hpp"
#include "hooks/plugin_session_start.hpp"
#include "hooks/resume.hpp"
#include "hooks/version_changelog.hpp"
#include "live/boot_spine.hpp"
#include "live/live.hpp"
#include "live/touch_loop.hpp"
#include "live/wrapper/echo_commune.hpp"
#include "live/wrapper/loop.hpp"
#include "road/new_alarm.hpp"
#include "road/perch_commands.hpp"
#include "road/poll.hpp"
#include "road/send.hpp"
#include "road/setup.hpp"

namespace vesk::cli {
namespace {

// One overload per variant: a command without a handler fails to compile.
using C = Commands;
int handle(const C::Setup& v) { return setup::run_setup(v); }
int handle(const C::Poll& v) { return poll::run_poll(v); }
int handle(const C::Send& v) { return send::run_send(v); }
int handle(const C::Ring& v) { return send::run_ring(v); }
int handle(const C::List& v) { return perch_commands::run_list(v); }
// Some handlers take no arguments. For those the command's value is matched only by its type and
// is not passed on.
int handle(const C::Whoami&) { return perch_commands::run_whoami(); }
int handle(const C::Stop& v) { return perch_commands::run_stop(v); }
int handle(const C::CleanupSession& v) { return cleanup::run(v); }
int handle(const C::KlvSetup&) { return perch_commands::run_klv_setup(); }
int handle(const C::Reboot& v) { return perch_commands::run_reboot(v); }
int handle(const C::Signoff& v) { return perch_commands::run_signoff(v); }
int handle(const C::Stash& v) { return perch_commands::run_stash(v); }
int handle(const C::Reply& v) { return send::run_reply(v); }
int handle(const C::SessionResume&) { return resume::run(); }
int handle(const C::PluginSessionStart&) { return plugin_session_start::run(); }
// The live handler receives only the nested command member, the chosen live command, not the
// enclosing struct.
int handle(const C::Live& v) { return live::run(v.command); }
int handle(const C::NewAlarm& v) { return new_alarm::run(v); }
int handle(const C::VersionRemind& v) { return version_changelog::run_version_remind(v); }
int handle(const C::HookSubagentStart&) { return hooks::run_subagent_start(); }
int handle(const C::HookSubagentStop&) { return hooks::run_subagent_stop(); }
int handle(const C::ListWorking& v) { return perch_commands::run_list_working(v); }
// The wrapper commands go to their own loop modules. The handler's status is returned unchanged,
// like every other overload here.
int handle(const C::PsycheWrapper& v) { return wrapper::loop::run_psyche_wrapper(v); }
int handle(const C::SpineWrapper& v) { return boot_spine::run_spine_wrapper(v); }
int handle(const C::TouchWrapper& v) { return touch_loop::run(v); }
int handle(const C::HookCheck&) { return hooks::run_check(); }
int handle(const C::HookIdle&) { return hook_idle::run(); }
int handle(const C::HookPrompt&) { return hooks::run_prompt(); }
int handle(const C::Doctor& v) { return perch_commands::run_doctor(v); }
int handle(const C::EchoCommune& v) { return echo_commune::run(v); }

}  // namespace

int dispatch(const Commands& command) {
  // The generic lambda is instantiated once for every alternative of the value. Each instantiation
  // must resolve to a single handle overload for that type, or the call does not compile.
  return std::visit([](const auto& v) { return handle(v); }, command.value);
}

}  // namespace vesk::cli
