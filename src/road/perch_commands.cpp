/*
 * Each run_ function carries out one perch command and returns its exit status: results go to
 * stdout, and each failure goes to stderr as one line tagged with a code such as LIST-FAILED or
 * STOP-NOT-FOUND. The listings and the doctor get their text from perch_view and doctor. Stop
 * works out which perches to end, through veskery_perches or perch_stop::own_perch, and reports
 * each one through report_stop.
 */
#include "road/perch_commands.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/doctor.hpp"
#include "road/perch_stop.hpp"
#include "road/perch_view.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::perch_commands {
namespace {

// The byte count is given, so the text is written exactly as it is, with no newline added; callers
// end their own text.
void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void err_line(const std::string& text) { std::fputs((text + "\n").c_str(), stderr); }

std::string stop_line(const std::string& id, const perch_stop::StopOutcome& o) {
  std::string line = fmt::format("Stopped perch '{}'", id);
  // stop_perch can check two recorded pids, so killed and spared may both be set, and both clauses
  // then appear, e.g. "Stopped perch 'a'; ended its listener (pid 42); left pid 7 running: it is
  // not a vesk process."
  if (o.killed) line += fmt::format("; ended its listener (pid {})", *o.killed);
  if (o.spared) line += fmt::format("; left pid {} running: it is not a vesk process", *o.spared);
  return line + ".\n";
}

// "Stopped ..." only when the perch is down; otherwise one STOP-FAILED line.
bool report_stop(const std::string& id, const perch_stop::StopOutcome& o) {
  if (o.failure) {
    err_line(fmt::format("STOP-FAILED: perch '{}' could not be taken down: {}", id, *o.failure));
    return false;
  }
  out(stop_line(id, o));
  return true;
}

}  // namespace

int run_list(const ListArgs& args) {
  const auto text = perch_view::list_text(args.all, args.offline, args.here);
  if (!text) {
    err_line(fmt::format("LIST-FAILED: {}", text.error().message));
    return 1;
  }
  out(*text);
  return 0;
}

int run_whoami() {
  const auto id = perch_stop::own_perch();
  if (!id) {
    err_line("WHOAMI-NOT-FOUND: no perch belongs to this session");
    return 1;
  }
  out(*id + "\n");
  return 0;
}

int run_stop(const StopArgs& args) {
  // 64 marks a usage error, apart from the 1 returned for failures.
  if (args.all && args.id) {
    err_line("STOP-USAGE: give a perch id or --all, not both");
    return 64;
  }
  if (args.all) {
    const auto perches = veskery_perches::enumerate_perches();
    if (!perches) {
      err_line(fmt::format("STOP-FAILED: {}", perches.error().message));
      return 1;
    }
    int stopped = 0;
    int failed = 0;
    // Every perch is tried even after one fails; stopped counts attempts, not successes, so "No
    // perches." prints only when the list itself is empty.
    for (const auto& [id, record] : *perches) {
      failed += report_stop(id, perch_stop::stop_perch(id)) ? 0 : 1;
      ++stopped;
    }
    if (stopped == 0) out("No perches.\n");
    return failed == 0 ? 0 : 1;
  }
  std::string id;
  if (args.id) {
    id = *args.id;
    // The id is checked before it is used to build a path, since stop_perch needs a plain
    // component.
    if (!veskery::is_perch_id(id)) {
      err_line(fmt::format("STOP-INVALID-ID: '{}' is not a perch id", utf8::lossy(id)));
      return 1;
    }
  } else {
    const auto own = perch_stop::own_perch();
    if (!own) {
      err_line("STOP-NOT-FOUND: no perch belongs to this session; name one or use --all");
      return 1;
    }
    id = *own;
  }
  std::error_code ec;
  // With the error_code form, a directory that cannot be checked is reported as missing instead of
  // throwing.
  if (!std::filesystem::is_directory(veskery::perch_dir(id), ec)) {
    err_line(fmt::format("STOP-NOT-FOUND: no perch '{}'", id));
    return 1;
  }
  return report_stop(id, perch_stop::stop_perch(id)) ? 0 : 1;
}

int run_list_working(const ListWorkingArgs& args) {
  const auto text = perch_view::list_working_text(args.self_id);
  if (!text) {
    err_line(fmt::format("LIST-FAILED: {}", text.error().message));
    return 1;
  }
  out(*text);
  return 0;
}

int run_doctor(const DoctorArgs& args) {
  const auto outcome = doctor::run(args.fix);
  out(outcome.text);
  return outcome.exit_code;
}

// The command stays in the tree for the suite's scripts that call it; this
// build keeps no state of its own to prepare.
int run_klv_setup() {
  // This reports on stderr and exits 1 even though nothing went wrong.
  std::fputs("KLV-SETUP: nothing to set up in this build\n", stderr);
  return 1;
}

}  // namespace vesk::perch_commands
