#include "cli/grammar.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vesk::cli {

const CommandSpec* CommandSpec::find_subcommand(const std::string& word) const {
  for (const auto& sub : subcommands) {
    if (sub.name == word || (!sub.alias.empty() && sub.alias == word)) return &sub;
  }
  return nullptr;
}

namespace {

// Builders keep the tables below one line per argument. A positional's id is
// its value name in lower case; an option's id is its long name with '-' as '_'.

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string id_of_long(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

ArgSpec positional(std::string value_name, Presence presence, ValueKind kind = ValueKind::Text,
                   std::string help = {}) {
  ArgSpec a;
  a.id = lower(value_name);
  a.form = ArgForm::Positional;
  a.value_name = std::move(value_name);
  a.kind = kind;
  a.presence = presence;
  a.help = std::move(help);
  return a;
}

ArgSpec required(std::string value_name, ValueKind kind = ValueKind::Text, std::string help = {}) {
  return positional(std::move(value_name), Presence::Required, kind, std::move(help));
}

ArgSpec optional(std::string value_name) { return positional(std::move(value_name), Presence::Optional); }

ArgSpec defaulted(std::string value_name, std::string default_value) {
  ArgSpec a = positional(std::move(value_name), Presence::Defaulted);
  a.default_value = std::move(default_value);
  return a;
}

// Once its first value is taken, every later token is a further value.
ArgSpec trailing(std::string value_name) {
  return positional(std::move(value_name), Presence::Optional, ValueKind::TextList);
}

ArgSpec flag(std::string long_name, std::string help = {}, std::string conflicts_with = {}) {
  ArgSpec a;
  a.id = id_of_long(long_name);
  a.form = ArgForm::Flag;
  a.long_name = std::move(long_name);
  a.kind = ValueKind::Flag;
  a.help = std::move(help);
  a.conflicts_with = std::move(conflicts_with);
  return a;
}

ArgSpec option(std::string long_name, std::string value_name, ValueKind kind, std::string help = {},
               std::string default_value = {}) {
  ArgSpec a;
  a.id = id_of_long(long_name);
  a.form = ArgForm::Option;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.kind = kind;
  a.presence = default_value.empty() ? Presence::Optional : Presence::Defaulted;
  a.default_value = std::move(default_value);
  a.help = std::move(help);
  return a;
}

CommandSpec command(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

CommandSpec hidden(CommandSpec c) {
  c.hidden = true;
  return c;
}

CommandSpec aliased(CommandSpec c, std::string alias) {
  c.alias = std::move(alias);
  return c;
}

constexpr auto U64 = ValueKind::U64;
constexpr auto U32 = ValueKind::U32;

std::vector<CommandSpec> live_commands() {
  return {
      command("start", "Start a live agent", {required("ID"), option("period", "PERIOD", U64)}),
      command("stop", "Stop a live agent or all live agents", {optional("ID"), flag("all")}),
      command("list",
              "List live agents. Default: shows only online agents. Use --all to include offline, --offline "
              "for offline-only, --here to filter by current repo",
              {flag("all", "Include offline live agents alongside online ones"),
               flag("offline", "Show only offline live agents (mutually exclusive with --all)", "all"),
               flag("here", "Filter live agents by current-cwd repo-name overlap (project_history)")}),
      command("commune", "Send a communal update (reads message body from stdin)", {optional("SELF_ID")}),
      command("pulse-wait", "Wait for a pulse", {required("SECONDS", U64)}),
      command("list-psyches", "List psyche processes"),
      command("context-save", "Save context for a live agent", {required("SELF_ID"), trailing("SUMMARY")}),
      command("psyche-download", "Download psyche state", {optional("SELF_ID")}),
      command("clear-psyche", "Clear psyche state", {optional("SELF_ID")}),
      command("revive", "Revive a live agent", {required("ID"), option("period", "PERIOD", U64)}),
      command("boot-spine", "Start the Spine supervisor", {required("ID")}),
      command("signoff", "Graceful signoff with INIT_SIGNOFF",
              {required("ID"), optional("HAS_PSYCHE"), [] {
                 ArgSpec m = option("message", "MESSAGE", ValueKind::Text,
                                    "Optional final commune message bundled with signoff");
                 m.short_name = 'm';
                 return m;
               }()}),
      command("amend-signoff", "Amend Psyche context after signoff with additional notes",
              {required("SELF_ID"), trailing("MESSAGE")}),
      command("fork",
              "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
              "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated "
              "against id_validate regex",
              {required("SRC", ValueKind::Text,
                        "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
               required("NEW_ID", ValueKind::Text, "New agent ID \u2014 must not already have an veskery perch"),
               option("period", "PERIOD", U64)}),
      command("pick-spec",
              "Build an AskUserQuestion-ready JSON spec for /zna:live no-arg picker. Without --resolve, emits "
              "an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, "
              "emits a `resolve` spec describing cross-repo collision state for that name",
              {option("resolve", "RESOLVE", ValueKind::Text,
                      "Resolve a user-typed agent name against project + veskery state. When set, output kind "
                      "is \"resolve\" instead of auto/pick/prompt-new")}),
  };
}

std::vector<CommandSpec> top_level_commands() {
  CommandSpec live = command("live", "Live agent subcommands");
  live.subcommands = live_commands();
  return {
      command("setup", "Register a perch (listener inbox)", {required("ID"), defaulted("MODE", "listen")}),
      command("poll", "Poll for incoming messages",
              {required("ID"), defaulted("MODE", "listen"), flag("setup"), flag("live"), flag("psyche"),
               option("timeout", "TIMEOUT", U64, "TCP accept timeout in milliseconds (default: 500)", "500"),
               option("session-id", "SESSION_ID", ValueKind::Text,
                      "Use this session ID instead of generating one (accepts Claude Code UUID)"),
               option("pulse-interval", "PULSE_INTERVAL", U64,
                      "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
                      "message"),
               flag("once",
                    "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
                    "behavior is stream mode (long-running, one <EVENT> line per delivery)")}),
      aliased(command("send", "Send a message to a target perch (fire-and-forget)",
                      {required("TARGET"), optional("FROM"),
                       option("reply-to", "REPLY_TO", ValueKind::Text,
                              "Reply to a sender (formerly standalone reply command)"),
                       flag("deferred", "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural "
                                        "cadence")}),
              "deliver"),
      aliased(command("ring", "Send a message and wait for reply (alias: ask)", {required("TARGET"), optional("FROM")}),
              "ask"),
      command("list",
              "List active perches. Default: shows only online perches. Use --all to include offline, "
              "--offline for offline-only, --here to filter by current repo (matched via "
              "info.json.project_history overlap)",
              {flag("all", "Include offline perches alongside online ones"),
               flag("offline", "Show only offline perches (mutually exclusive with --all)", "all"),
               flag("here", "Filter perches by current-cwd repo-name overlap (project_history)")}),
      command("whoami", "Identify which active perch belongs to this session"),
      command("stop", "Stop a perch or all perches", {optional("ID"), flag("all")}),
      command("cleanup-session", "Clean up a session", {optional("SESSION_ID")}),
      command("klv-setup", "Set up KLV workflow"),
      command("reboot", "Reboot an agent", {optional("ID")}),
      hidden(command("signoff", "Deprecated: use `live signoff` instead", {required("ID"), optional("HAS_PSYCHE")})),
      hidden(command("stash", "Deprecated: use signoff instead", {required("ID"), optional("HAS_PSYCHE")})),
      hidden(command("reply", "Deprecated: use `send --reply-to` instead", {required("SENDER"), optional("MY_ID")})),
      command("session-resume", "Resume a session"),
      command("plugin-session-start", "Plugin SessionStart hook handler (env var injection + session-resume)"),
      live,
      command("new-alarm",
              "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated "
              "under $VESK because the Self listener owns firing. See Phase 18.7)",
              {required("SELF_ID"), required("TIME_SPEC"),
               option("message-file", "MESSAGE_FILE", ValueKind::Path,
                      "Optional path to a file whose contents are used as the alarm body. Takes precedence over "
                      "stdin when set. Positional message args still win over both (MSYS-safe transports, D-14)"),
               trailing("MESSAGE")}),
      hidden(command(
          "version-remind",
          "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to "
          "infinite-loop risk (sentinel rollback \u2192 next Stop fires immediately \u2192 loop). Subcommand "
          "retained for any in-flight invocations from older block payloads; do NOT advertise. Future cleanup: "
          "full removal in a later milestone",
          {required("OLD", ValueKind::Text,
                    "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` "
                    "value from the <zna-version-changelog> block Claude received \u2014 the subcommand has no "
                    "way to infer it otherwise")})),
      hidden(command("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)")),
      hidden(command("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)")),
      command("list-working", "List active working perches", {optional("SELF_ID")}),
      hidden(command("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
                     {required("SELF_ID"), required("PERIOD", U64), required("GEN", U32),
                      required("SESSION_NAME")})),
      hidden(command("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
                     {required("SPINE_ID"), required("TOUCH_ID")})),
      hidden(command("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
                     {required("SPINE_ID"), required("TOUCH_ID")})),
      hidden(command("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)")),
      hidden(command("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)")),
      hidden(command("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)")),
      command("doctor", "Run diagnostic checks on vesk/zna health",
              {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")}),
      hidden(command(
          "_echo-commune", "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
          {flag("force",
                "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
                "`VESK_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
                "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay backward "
                "compatible"),
           flag("forward-to-self",
                "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" ...>` "
                "envelope to Self's inbox in addition to the existing Psyche-bundle delivery. Defaults to false "
                "so cadence + Stop-hook fires stay Psyche-only"),
           required("SESSION_UUID"), required("SELF_ID"), required("PSYCHE_ID")})),
  };
}

CommandSpec build_tree() {
  CommandSpec root = command("vesk", "Carrier vesk messaging for Claude Code");
  root.version = VESK_VERSION;
  root.subcommands = top_level_commands();
  return root;
}

}  // namespace

const CommandSpec& command_tree() {
  static const CommandSpec tree = build_tree();
  return tree;
}

}  // namespace vesk::cli
