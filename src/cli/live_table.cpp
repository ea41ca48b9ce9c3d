/*
 * Builds the rows of the "live" family with the row builder and keeps them in one static table.
 * Each command call gives a word, a help line and a handler. Each positional, option or flag after
 * it binds one member of that handler's argument struct. Modifiers such as conflicts_with or
 * short_name change the argument added just before them. The vector's order is the order the help
 * lists the commands and the order find_subcommand searches them.
 */
#include "cli/live_table.hpp"

#include "cli/row.hpp"
#include "live/boot_spine.hpp"
#include "live/commune.hpp"
#include "live/context.hpp"
#include "live/fork.hpp"
#include "live/list.hpp"
#include "live/pick_spec.hpp"
#include "live/pulse_wait.hpp"
#include "live/signoff.hpp"
#include "live/start.hpp"
#include "live/stop.hpp"

namespace vesk::cli::live_table {
namespace {

using row::command;
using namespace vesk::live;

// Each row converts to a CommandSpec as the braced list is built, and ids follow from names:
// "SELF_ID" becomes self_id, "HAS_PSYCHE" has_psyche, --period period. The conflicts_with("all")
// after --offline belongs to offline, and the parser checks exclusion from both sides, so "list
// --all --offline" and "list --offline --all" are each refused. The short_name('m') belongs to
// --message, so signoff accepts -m TEXT, -mTEXT and -m=TEXT.
std::vector<grammar::CommandSpec> build_rows() {
  // Positionals bind in the order written, so "context-save a b" fills self_id with a and summary
  // with b. list-psyches adds no argument, so its spec lists none and any plain token after it is
  // refused as unexpected.
  return {
      command("start", "Start a live agent", start::run_start)
          .positional("ID", &start::StartArgs::id)
          .option("period", "PERIOD", &start::StartArgs::period),
      command("stop", "Stop a live agent or all live agents", stop::run)
          .positional("ID", &stop::StopArgs::id)
          .flag("all", &stop::StopArgs::all),
      command("list",
              "List live agents. Default: shows only online agents. Use --all to include offline, --offline "
              "for offline-only, --here to filter by current repo",
              list::run_list)
          .flag("all", &list::ListArgs::all, "Include offline live agents alongside online ones")
          .flag("offline", &list::ListArgs::offline, "Show only offline live agents (mutually exclusive with --all)")
          .conflicts_with("all")
          .flag("here", &list::ListArgs::here,
                "Filter live agents by current-cwd repo-name overlap (project_history)"),
      command("commune", "Send a communal update (reads message body from stdin)", commune::run)
          .positional("SELF_ID", &commune::CommuneArgs::self_id),
      command("pulse-wait", "Wait for a pulse", pulse_wait::run)
          .positional("SECONDS", &pulse_wait::PulseWaitArgs::seconds),
      command("list-psyches", "List psyche processes", list::run_list_psyches),
      command("context-save", "Save context for a live agent", context::run_context_save)
          .positional("SELF_ID", &context::ContextSaveArgs::self_id)
          .positional("SUMMARY", &context::ContextSaveArgs::summary),
      command("psyche-download", "Download psyche state", context::run_download)
          .positional("SELF_ID", &context::PsycheDownloadArgs::self_id),
      command("clear-psyche", "Clear psyche state", context::run_clear_psyche)
          .positional("SELF_ID", &context::ClearPsycheArgs::self_id),
      command("revive", "Revive a live agent", start::run_revive)
          .positional("ID", &start::ReviveArgs::id)
          .option("period", "PERIOD", &start::ReviveArgs::period),
      command("boot-spine", "Start the Spine supervisor", boot_spine::run_boot)
          .positional("ID", &boot_spine::BootSpineArgs::id),
      command("signoff", "Graceful signoff with INIT_SIGNOFF", signoff::run)
          .positional("ID", &signoff::SignoffArgs::id)
          .positional("HAS_PSYCHE", &signoff::SignoffArgs::has_psyche)
          .option("message", "MESSAGE", &signoff::SignoffArgs::message,
                  "Optional final commune message bundled with signoff")
          .short_name('m'),
      command("amend-signoff", "Amend Psyche context after signoff with additional notes",
              context::run_amend_signoff)
          .positional("SELF_ID", &context::AmendSignoffArgs::self_id)
          .positional("MESSAGE", &context::AmendSignoffArgs::message),
      command("fork",
              "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
              "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated "
              "against id_validate regex",
              fork::run)
          .positional("SRC", &fork::ForkArgs::src,
                      "Source agent ID \u2014 must have an existing context file in psyches/tracked/")
          .positional("NEW_ID", &fork::ForkArgs::new_id,
                      "New agent ID \u2014 must not already have an veskery perch")
          .option("period", "PERIOD", &fork::ForkArgs::period),
      command("pick-spec",
              "Build an AskUserQuestion-ready JSON spec for /zna:live no-arg picker. Without --resolve, emits "
              "an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, "
              "emits a `resolve` spec describing cross-repo collision state for that name",
              pick_spec::run)
          .option("resolve", "RESOLVE", &pick_spec::PickSpecArgs::resolve,
                  "Resolve a user-typed agent name against project + veskery state. When set, output kind "
                  "is \"resolve\" instead of auto/pick/prompt-new"),
  };
}

}  // namespace

const std::vector<grammar::CommandSpec>& rows() {
  // Set up on the first call only; C++ makes this function-local static's setup thread-safe. The
  // vector lives to program exit, so a pointer kept to it stays valid.
  static const std::vector<grammar::CommandSpec> table = build_rows();
  return table;
}

}  // namespace vesk::cli::live_table
