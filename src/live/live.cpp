#include "live/live.hpp"

#include <cstdio>
#include <string>
#include <variant>

#include "live/commune.hpp"
#include "live/context.hpp"
#include "live/pick_spec.hpp"
#include "live/signoff.hpp"

namespace vesk::live {
namespace {

using L = cli::Live;

int not_yet(std::string_view word) {
  std::fprintf(stderr, "vesk: 'live %s' is not available in this build yet\n", std::string(word).c_str());
  return 1;
}

// One overload per command: a command without a handler fails to compile.
int handle(const L::Start& v) { return not_yet(v.word); }
int handle(const L::Stop& v) { return not_yet(v.word); }
int handle(const L::List& v) { return not_yet(v.word); }
int handle(const L::Commune& v) { return commune::run(v); }
int handle(const L::PulseWait& v) { return not_yet(v.word); }
int handle(const L::ListPsyches& v) { return not_yet(v.word); }
int handle(const L::ContextSave& v) { return context::run_context_save(v); }
int handle(const L::PsycheDownload& v) { return context::run_download(v); }
int handle(const L::ClearPsyche& v) { return context::run_clear_psyche(v); }
int handle(const L::Revive& v) { return not_yet(v.word); }
int handle(const L::BootSpine& v) { return not_yet(v.word); }
int handle(const L::Signoff& v) { return signoff::run(v); }
int handle(const L::AmendSignoff& v) { return context::run_amend_signoff(v); }
int handle(const L::Fork& v) { return not_yet(v.word); }
int handle(const L::PickSpec& v) { return pick_spec::run(v); }

}  // namespace

int run(const cli::Live& args) {
  return std::visit([](const auto& v) { return handle(v); }, args.value);
}

}  // namespace vesk::live
