/*
 * Dispatches each `live` subcommand to its handler. cli::Live holds a variant with one alternative
 * per command, and run visits it so that overload resolution picks the matching handle. Each
 * handler's int becomes the process exit status.
 */
#include "live/live.hpp"

#include <variant>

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

namespace vesk::live {
namespace {

using L = cli::Live;

// One overload per command: a command without a handler fails to compile.
int handle(const L::Start& v) { return start::run_start(v); }
int handle(const L::Stop& v) { return stop::run(v); }
int handle(const L::List& v) { return list::run_list(v); }
int handle(const L::Commune& v) { return commune::run(v); }
int handle(const L::PulseWait& v) { return pulse_wait::run(v); }
int handle(const L::ListPsyches&) { return list::run_list_psyches(); }
int handle(const L::ContextSave& v) { return context::run_context_save(v); }
int handle(const L::PsycheDownload& v) { return context::run_download(v); }
int handle(const L::ClearPsyche& v) { return context::run_clear_psyche(v); }
int handle(const L::Revive& v) { return start::run_revive(v); }
int handle(const L::BootSpine& v) { return boot_spine::run_boot(v); }
int handle(const L::Signoff& v) { return signoff::run(v); }
int handle(const L::AmendSignoff& v) { return context::run_amend_signoff(v); }
int handle(const L::Fork& v) { return fork::run(v); }
int handle(const L::PickSpec& v) { return pick_spec::run(v); }

}  // namespace

int run(const cli::Live& args) {
  // The generic lambda leaves the choice to overload resolution at compile time, so the static
  // type of the held alternative selects the handler and no runtime tag is read.
  return std::visit([](const auto& v) { return handle(v); }, args.value);
}

}  // namespace vesk::live
