// The typed command-line value: `Cli` holds one variant of `Commands`, and
// `Commands::Live` holds one variant of the live family's `Live`. Handlers
// receive their variant and read nothing from the parse result.
//
// Each variant carries its command word, its name for diagnostics, and one
// `fields(self, f)` that lists its fields in declaration order as (id, member);
// the conversion from a parse result and the diagnostic text both walk it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/arg_matches.hpp"
#include "cli/cli_error.hpp"

namespace vesk::cli {

using OptText = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;
using OptPath = std::optional<std::filesystem::path>;
using TextList = std::vector<std::string>;

// Base of the commands that take no arguments.
struct NoFields {
  template <class S, class F>
  static void fields(S&, F&&) {}
};

// The `live` family.
struct Live {
  struct Start {
    static constexpr std::string_view word = "start", name = "Start";
    std::string id;
    OptU64 period;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("id", s.id); f("period", s.period); }
  };
  struct Stop {
    static constexpr std::string_view word = "stop", name = "Stop";
    OptText id;
    bool all = false;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("id", s.id); f("all", s.all); }
  };
  struct List {
    static constexpr std::string_view word = "list", name = "List";
    bool all = false;
    bool offline = false;
    bool here = false;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("all", s.all); f("offline", s.offline); f("here", s.here); }
  };
  struct Commune {
    static constexpr std::string_view word = "commune", name = "Commune";
    OptText self_id;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("self_id", s.self_id); }
  };
  struct PulseWait {
    static constexpr std::string_view word = "pulse-wait", name = "PulseWait";
    std::uint64_t seconds = 0;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("seconds", s.seconds); }
  };
  struct ListPsyches : NoFields {
    static constexpr std::string_view word = "list-psyches", name = "ListPsyches";
  };
  struct ContextSave {
    static constexpr std::string_view word = "context-save", name = "ContextSave";
    std::string self_id;
    TextList summary;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("self_id", s.self_id); f("summary", s.summary); }
  };
  struct PsycheDownload {
    static constexpr std::string_view word = "psyche-download", name = "PsycheDownload";
    OptText self_id;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("self_id", s.self_id); }
  };
  struct ClearPsyche {
    static constexpr std::string_view word = "clear-psyche", name = "ClearPsyche";
    OptText self_id;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("self_id", s.self_id); }
  };
  struct Revive {
    static constexpr std::string_view word = "revive", name = "Revive";
    std::string id;
    OptU64 period;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("id", s.id); f("period", s.period); }
  };
  struct BootSpine {
    static constexpr std::string_view word = "boot-spine", name = "BootSpine";
    std::string id;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("id", s.id); }
  };
  struct Signoff {
    static constexpr std::string_view word = "signoff", name = "Signoff";
    std::string id;
    OptText has_psyche;
    OptText message;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("id", s.id); f("has_psyche", s.has_psyche); f("message", s.message); }
  };
  struct AmendSignoff {
    static constexpr std::string_view word = "amend-signoff", name = "AmendSignoff";
    std::string self_id;
    TextList message;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("self_id", s.self_id); f("message", s.message); }
  };
  struct Fork {
    static constexpr std::string_view word = "fork", name = "Fork";
    std::string src;
    std::string new_id;
    OptU64 period;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("src", s.src); f("new_id", s.new_id); f("period", s.period); }
  };
  struct PickSpec {
    static constexpr std::string_view word = "pick-spec", name = "PickSpec";
    OptText resolve;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("resolve", s.resolve); }
  };

  using Variant = std::variant<Start, Stop, List, Commune, PulseWait, ListPsyches, ContextSave, PsycheDownload,
                               ClearPsyche, Revive, BootSpine, Signoff, AmendSignoff, Fork, PickSpec>;
  Variant value;

  // Takes the chosen live command and its values out of the `live` parse result.
  static CliResult<Live> from_matches(ArgMatches& matches);
  std::string_view word() const;
};

// The top-level commands.
struct Commands {
  struct Setup {
    static constexpr std::string_view word = "setup", name = "Setup";
    std::string id;
    std::string mode;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("id", s.id); f("mode", s.mode); }
  };
  struct Poll {
    static constexpr std::string_view word = "poll", name = "Poll";
    std::string id;
    std::string mode;
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout = 0;
    OptText session_id;
    OptU64 pulse_interval;
    bool once = false;
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("id", s.id); f("mode", s.mode); f("setup", s.setup); f("live", s.live); f("psyche", s.psyche);
      f("timeout", s.timeout); f("session_id", s.session_id); f("pulse_interval", s.pulse_interval);
      f("once", s.once);
    }
  };
  struct Send {
    static constexpr std::string_view word = "send", name = "Send";
    std::string target;
    OptText from;
    OptText reply_to;
    bool deferred = false;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("target", s.target); f("from", s.from); f("reply_to", s.reply_to); f("deferred", s.deferred); }
  };
  struct Ring {
    static constexpr std::string_view word = "ring", name = "Ring";
    std::string target;
    OptText from;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("target", s.target); f("from", s.from); }
  };
  struct List {
    static constexpr std::string_view word = "list", name = "List";
    bool all = false;
    bool offline = false;
    bool here = false;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("all", s.all); f("offline", s.offline); f("here", s.here); }
  };
  struct Whoami : NoFields {
    static constexpr std::string_view word = "whoami", name = "Whoami";
  };
  struct Stop {
    static constexpr std::string_view word = "stop", name = "Stop";
    OptText id;
    bool all = false;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("id", s.id); f("all", s.all); }
  };
  struct CleanupSession {
    static constexpr std::string_view word = "cleanup-session", name = "CleanupSession";
    OptText session_id;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("session_id", s.session_id); }
  };
  struct KlvSetup : NoFields {
    static constexpr std::string_view word = "klv-setup", name = "KlvSetup";
  };
  struct Reboot {
    static constexpr std::string_view word = "reboot", name = "Reboot";
    OptText id;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("id", s.id); }
  };
  struct Signoff {
    static constexpr std::string_view word = "signoff", name = "Signoff";
    std::string id;
    OptText has_psyche;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("id", s.id); f("has_psyche", s.has_psyche); }
  };
  struct Stash {
    static constexpr std::string_view word = "stash", name = "Stash";
    std::string id;
    OptText has_psyche;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("id", s.id); f("has_psyche", s.has_psyche); }
  };
  struct Reply {
    static constexpr std::string_view word = "reply", name = "Reply";
    std::string sender;
    OptText my_id;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("sender", s.sender); f("my_id", s.my_id); }
  };
  struct SessionResume : NoFields {
    static constexpr std::string_view word = "session-resume", name = "SessionResume";
  };
  struct PluginSessionStart : NoFields {
    static constexpr std::string_view word = "plugin-session-start", name = "PluginSessionStart";
  };
  struct Live {
    static constexpr std::string_view word = "live", name = "Live";
    cli::Live command;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("command", s.command); }
  };
  struct NewAlarm {
    static constexpr std::string_view word = "new-alarm", name = "NewAlarm";
    std::string self_id;
    std::string time_spec;
    OptPath message_file;
    TextList message;
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("self_id", s.self_id); f("time_spec", s.time_spec); f("message_file", s.message_file); f("message", s.message);
    }
  };
  struct VersionRemind {
    static constexpr std::string_view word = "version-remind", name = "VersionRemind";
    std::string old;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("old", s.old); }
  };
  struct HookSubagentStart : NoFields {
    static constexpr std::string_view word = "hook-subagent-start", name = "HookSubagentStart";
  };
  struct HookSubagentStop : NoFields {
    static constexpr std::string_view word = "hook-subagent-stop", name = "HookSubagentStop";
  };
  struct ListWorking {
    static constexpr std::string_view word = "list-working", name = "ListWorking";
    OptText self_id;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("self_id", s.self_id); }
  };
  struct PsycheWrapper {
    static constexpr std::string_view word = "_psyche-wrapper", name = "PsycheWrapper";
    std::string self_id;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("self_id", s.self_id); f("period", s.period); f("gen", s.gen); f("session_name", s.session_name); }
  };
  struct SpineWrapper {
    static constexpr std::string_view word = "_spine-wrapper", name = "SpineWrapper";
    std::string spine_id;
    std::string touch_id;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("spine_id", s.spine_id); f("touch_id", s.touch_id); }
  };
  struct TouchWrapper {
    static constexpr std::string_view word = "_touch-wrapper", name = "TouchWrapper";
    std::string spine_id;
    std::string touch_id;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("spine_id", s.spine_id); f("touch_id", s.touch_id); }
  };
  struct HookCheck : NoFields {
    static constexpr std::string_view word = "hook-check", name = "HookCheck";
  };
  struct HookIdle : NoFields {
    static constexpr std::string_view word = "hook-idle", name = "HookIdle";
  };
  struct HookPrompt : NoFields {
    static constexpr std::string_view word = "hook-prompt", name = "HookPrompt";
  };
  struct Doctor {
    static constexpr std::string_view word = "doctor", name = "Doctor";
    bool fix = false;
    template <class S, class F>
    static void fields(S& s, F&& f) { f("fix", s.fix); }
  };
  struct EchoCommune {
    static constexpr std::string_view word = "_echo-commune", name = "EchoCommune";
    bool force = false;
    bool forward_to_self = false;
    std::string session_uuid;
    std::string self_id;
    std::string psyche_id;
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("force", s.force); f("forward_to_self", s.forward_to_self); f("session_uuid", s.session_uuid);
      f("self_id", s.self_id); f("psyche_id", s.psyche_id);
    }
  };

  using Variant =
      std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, KlvSetup, Reboot, Signoff, Stash, Reply,
                   SessionResume, PluginSessionStart, Live, NewAlarm, VersionRemind, HookSubagentStart,
                   HookSubagentStop, ListWorking, PsycheWrapper, SpineWrapper, TouchWrapper, HookCheck, HookIdle,
                   HookPrompt, Doctor, EchoCommune>;
  Variant value;

  // Moves the chosen top-level command and its parse result out of `matches`
  // and builds its variant.
  static CliResult<Commands> from_matches(ArgMatches& matches);
  // True exactly for the 29 command words; the hidden aliases are no command names.
  static bool is_command_name(std::string_view word);
  std::string_view word() const;
};

// The whole command line.
struct Cli {
  std::optional<Commands> command;

  static CliResult<Cli> from_matches(ArgMatches& matches);
};

// Diagnostic text forms: the variant name and its fields in declaration order,
// e.g. `Send { target: "tosk", from: None, reply_to: None, deferred: false }`.
std::string to_text(const Cli& cli);
std::string to_text(const Commands& command);
std::string to_text(const Live& command);

// A conversion error reported against the top-level usage.
std::string render_conversion_error(const CliError& error);

}  // namespace vesk::cli
