/*
 * Declares every top-level vesk command as one row, in the order the help lists them, and hangs
 * those rows under a root spec named vesk. Each row is built by chaining calls on row::command.
 * The chain gives a name, an about text and a handler, then positionals, options and flags, each
 * bound by member pointer to a field of an argument struct; default_value and conflicts_with
 * follow the argument they qualify. The row table and the tree are both function-local statics
 * built on first use. The tree points at the table instead of copying it, so the table must live
 * as long as the tree is used.
 */
#include "cli/table.hpp"

#include "cli/commands.hpp"
#include "cli/live_table.hpp"
#include "cli/row.hpp"
#include "hooks/cleanup.hpp"
#include "hooks/hook_idle.hpp"
#include "hooks/hooks.hpp"
#include "hooks/plugin_session_start.hpp"
#include "hooks/resume.hpp"
#include "hooks/version_changelog.hpp"
#include "live/boot_spine.hpp"
#include "live/signoff.hpp"
#include "live/start.hpp"
#include "live/touch_loop.hpp"
#include "live/wrapper/echo_commune.hpp"
#include "live/wrapper/loop.hpp"
#include "road/new_alarm.hpp"
#include "road/perch_commands.hpp"
#include "road/poll.hpp"
#include "road/send.hpp"
#include "road/setup.hpp"

namespace vesk::cli::table {
namespace {

using row::command;

// Runs once, from the static in rows(). Row order is the help order, so inserting a command shifts
// every later entry. Some handlers serve more than one row: signoff and stash both run
// live::signoff::run_deprecated with the same argument struct, and reply stays beside send's
// --reply-to. The hidden rows are deprecated names, hook handlers, spawned wrapper loops and the
// echo commune. They remain entries of the table like any other row.
std::vector<grammar::CommandSpec> build_rows() {
  // These 29 entries are the count the header states, so adding or removing a row makes that count
  // stale. Aliases (deliver for send, ask for ring) add names to an existing row and are not rows
  // of their own. The three wrapper rows are named by constants from their own modules, so
  // renaming such a constant renames the parsed word with it, where a literal here could drift
  // apart.
  return {
      command("setup", "Register a perch (listener inbox)", setup::run_setup)
          .positional("ID", &setup::SetupOptions::id)
          .positional("MODE", &setup::SetupOptions::mode)
          .default_value("listen"),
      command("poll", "Poll for incoming messages", poll::run_poll)
          .positional("ID", &poll::PollArgs::id)
          .positional("MODE", &poll::PollArgs::mode)
          .default_value("listen")
          .flag("setup", &poll::PollArgs::setup)
          .flag("live", &poll::PollArgs::live)
          .flag("psyche", &poll::PollArgs::psyche)
          .option("timeout", "TIMEOUT", &poll::PollArgs::timeout, "TCP accept timeout in milliseconds (default: 500)")
          .default_value("500")
          .option("session-id", "SESSION_ID", &poll::PollArgs::session_id,
                  "Use this session ID instead of generating one (accepts Claude Code UUID)")
          .option("pulse-interval", "PULSE_INTERVAL", &poll::PollArgs::pulse_interval,
                  "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
                  "message")
          .flag("once", &poll::PollArgs::once,
                "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
                "behavior is stream mode (long-running, one <EVENT> line per delivery)"),
      command("send", "Send a message to a target perch (fire-and-forget)", send::run_send)
          .alias("deliver")
          .positional("TARGET", &send::SendArgs::target)
          .positional("FROM", &send::SendArgs::from)
          .option("reply-to", "REPLY_TO", &send::SendArgs::reply_to,
                  "Reply to a sender (formerly standalone reply command)")
          .flag("deferred", &send::SendArgs::deferred,
                "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"),
      command("ring", "Send a message and wait for reply (alias: ask)", send::run_ring)
          .alias("ask")
          .positional("TARGET", &send::RingArgs::target)
          .positional("FROM", &send::RingArgs::from),
      command("list",
              "List active perches. Default: shows only online perches. Use --all to include offline, "
              "--offline for offline-only, --here to filter by current repo (matched via "
              "info.json.project_history overlap)",
              perch_commands::run_list)
          .flag("all", &perch_commands::ListArgs::all, "Include offline perches alongside online ones")
          .flag("offline", &perch_commands::ListArgs::offline,
                "Show only offline perches (mutually exclusive with --all)")
          .conflicts_with("all")
          .flag("here", &perch_commands::ListArgs::here,
                "Filter perches by current-cwd repo-name overlap (project_history)"),
      command("whoami", "Identify which active perch belongs to this session", perch_commands::run_whoami),
      command("stop", "Stop a perch or all perches", perch_commands::run_stop)
          .positional("ID", &perch_commands::StopArgs::id)
          .flag("all", &perch_commands::StopArgs::all),
      command("cleanup-session", "Clean up a session", cleanup::run)
          .positional("SESSION_ID", &cleanup::CleanupSessionArgs::session_id),
      command("klv-setup", "Set up KLV workflow", perch_commands::run_klv_setup),
      command("reboot", "Reboot an agent", live::start::run_reboot)
          .positional("ID", &live::start::RebootArgs::id),
      command("signoff", "Deprecated: use `live signoff` instead", live::signoff::run_deprecated)
          .hidden()
          .positional("ID", &live::signoff::DeprecatedSignoffArgs::id)
          .positional("HAS_PSYCHE", &live::signoff::DeprecatedSignoffArgs::has_psyche),
      command("stash", "Deprecated: use signoff instead", live::signoff::run_deprecated)
          .hidden()
          .positional("ID", &live::signoff::DeprecatedSignoffArgs::id)
          .positional("HAS_PSYCHE", &live::signoff::DeprecatedSignoffArgs::has_psyche),
      command("reply", "Deprecated: use `send --reply-to` instead", send::run_reply)
          .hidden()
          .positional("SENDER", &send::ReplyArgs::sender)
          .positional("MY_ID", &send::ReplyArgs::my_id),
      command("session-resume", "Resume a session", resume::run),
      command("plugin-session-start", "Plugin SessionStart hook handler (env var injection + session-resume)",
              plugin_session_start::run),
      row::family<commands::Live>("live", "Live agent subcommands", live_table::rows()),
      command("new-alarm",
              "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated "
              "under $VESK because the Self listener owns firing. See Phase 18.7)",
              new_alarm::run)
          .positional("SELF_ID", &new_alarm::NewAlarmArgs::self_id)
          .positional("TIME_SPEC", &new_alarm::NewAlarmArgs::time_spec)
          .option("message-file", "MESSAGE_FILE", &new_alarm::NewAlarmArgs::message_file,
                  "Optional path to a file whose contents are used as the alarm body. Takes precedence over "
                  "stdin when set. Positional message args still win over both (MSYS-safe transports, D-14)")
          .positional("MESSAGE", &new_alarm::NewAlarmArgs::message),
      command("version-remind",
              "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to "
              "infinite-loop risk (sentinel rollback \u2192 next Stop fires immediately \u2192 loop). Subcommand "
              "retained for any in-flight invocations from older block payloads; do NOT advertise. Future "
              "cleanup: full removal in a later milestone",
              version_changelog::run_version_remind)
          .hidden()
          .positional("OLD", &version_changelog::VersionRemindArgs::old,
                      "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` "
                      "value from the <zna-version-changelog> block Claude received \u2014 the subcommand has no "
                      "way to infer it otherwise"),
      command("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)",
              hooks::run_subagent_start)
          .hidden(),
      command("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)", hooks::run_subagent_stop)
          .hidden(),
      command("list-working", "List active working perches", perch_commands::run_list_working)
          .positional("SELF_ID", &perch_commands::ListWorkingArgs::self_id),
      // The three wrappers take their words from the modules that start them.
      command(live::start::WRAPPER_COMMAND, "Hidden: Psyche wrapper loop (spawned by live start)",
              wrapper::loop::run_psyche_wrapper)
          .hidden()
          .positional("SELF_ID", &wrapper::loop::PsycheWrapperArgs::self_id)
          .positional("PERIOD", &wrapper::loop::PsycheWrapperArgs::period)
          .positional("GEN", &wrapper::loop::PsycheWrapperArgs::gen)
          .positional("SESSION_NAME", &wrapper::loop::PsycheWrapperArgs::session_name),
      command(boot_spine::SPINE_COMMAND, "Hidden: Spine wrapper loop (spawned by boot-spine)",
              boot_spine::run_spine_wrapper)
          .hidden()
          .positional("SPINE_ID", &boot_spine::SpineWrapperArgs::spine_id)
          .positional("TOUCH_ID", &boot_spine::SpineWrapperArgs::touch_id),
      command(touch_loop::TOUCH_COMMAND, "Hidden: Touch health-check loop (spawned by Spine wrapper)",
              touch_loop::run)
          .hidden()
          .positional("SPINE_ID", &touch_loop::TouchWrapperArgs::spine_id)
          .positional("TOUCH_ID", &touch_loop::TouchWrapperArgs::touch_id),
      command("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)", hooks::run_check).hidden(),
      command("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)", hook_idle::run)
          .hidden(),
      command("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)", hooks::run_prompt).hidden(),
      command("doctor", "Run diagnostic checks on vesk/zna health", perch_commands::run_doctor)
          .flag("fix", &perch_commands::DoctorArgs::fix, "Auto-fix issues (clean stale perches, registry entries)"),
      command("_echo-commune",
              "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
              echo_commune::run)
          .hidden()
          .flag("force", &echo_commune::EchoCommuneArgs::force,
                "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
                "`VESK_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
                "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay backward "
                "compatible")
          .flag("forward-to-self", &echo_commune::EchoCommuneArgs::forward_to_self,
                "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" ...>` "
                "envelope to Self's inbox in addition to the existing Psyche-bundle delivery. Defaults to false "
                "so cadence + Stop-hook fires stay Psyche-only")
          .positional("SESSION_UUID", &echo_commune::EchoCommuneArgs::session_uuid)
          .positional("SELF_ID", &echo_commune::EchoCommuneArgs::self_id)
          .positional("PSYCHE_ID", &echo_commune::EchoCommuneArgs::psyche_id),
  };
}

// Builds the root node the parser starts from; only command_tree() calls it, and only once.
grammar::CommandSpec build_tree() {
  // Fields of root other than name, about, version and subcommands keep the defaults of
  // CommandSpec.
  grammar::CommandSpec root;
  root.name = "vesk";
  root.about = "Carrier vesk messaging for Claude Code";
  root.version = VESK_VERSION;
  // Stores the address of the static table, not a copy. That vector lives for the whole program,
  // so the pointer stays valid wherever the returned spec is copied. Calling rows() here also
  // forces the table to be built before the tree, so the first command_tree() call pays for both.
  root.subcommands = &rows();
  return root;
}

}  // namespace

// Returns a reference to a table that is built on the first call and is not changed or freed
// afterwards.
const std::vector<grammar::CommandSpec>& rows() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call together; later calls return the same vector without rebuilding it. The rows and their
  // strings are built here, not at program start, so a process that never calls rows() builds
  // nothing.
  static const std::vector<grammar::CommandSpec> table = build_rows();
  return table;
}

// The root spec, named vesk, whose subcommands are the rows above.
const grammar::CommandSpec& command_tree() {
  // Built once like the table; every caller shares this one root by reference.
  static const grammar::CommandSpec tree = build_tree();
  return tree;
}

}  // namespace vesk::cli::table
