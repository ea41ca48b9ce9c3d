/*
 * Creates a new live agent from another agent's stored Psyche. fork_files_only checks both ids and
 * refuses any collision with a perch or with stored state under the new id. It then copies the
 * context file, which must exist, and the memory file, which may be absent. run refuses a bad
 * period before anything is copied, then hands the new id to the same start path as `live start`.
 * Each failure prints one line and gives exit status 1, and no existing file is overwritten.
 */
#include "live/fork.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/veskery.hpp"
#include "live/live_ids.hpp"
#include "live/start.hpp"

namespace vesk::live::fork {
namespace {

namespace fs = std::filesystem;

// The entry itself is checked, not a link's target, so a dangling symlink still counts as present
// and blocks the fork. A status that cannot be read counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

Status fork_files_only(std::string_view src, std::string_view new_id) {
  if (auto problem = live_ids::id_problem(src)) return Error(fmt::format("INVALID_SRC:{} ({})", src, *problem));
  // The new id becomes an argument of the wrapper that the start launches.
  if (auto problem = live_ids::id_problem(new_id, /*as_argument=*/true)) {
    return Error(fmt::format("INVALID_NEW_ID:{} ({})", new_id, *problem));
  }
  // Refuses ids such as "ana-psyche" that name a role perch of another agent, and ids whose
  // recorded perch state is a role.
  if (auto role = live_ids::role_perch_problem(new_id)) return Error(fmt::format("INVALID_NEW_ID:{} ({})", new_id, *role));
  if (src == new_id) return Error(fmt::format("INVALID_FORK:{} src and new_id must differ", src));
  // The perch check comes first, so an id that has a perch is reported as a perch collision even
  // when its files also exist.
  if (present(veskery::info_file(new_id))) {
    return Error(fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id));
  }
  const fs::path src_context = veskery::context_file(src);
  const fs::path new_context = veskery::context_file(new_id);
  const fs::path src_memory = veskery::memory_file(src);
  const fs::path new_memory = veskery::memory_file(new_id);
  // A former agent of that name left its stored Psyche: a copy must not destroy it.
  for (const auto& taken : {new_context, new_memory}) {
    if (present(taken)) {
      return Error(fmt::format("COLLISION:{} already has stored Psyche state ({}; use a different new_id)", new_id,
                               taken.filename().native()));
    }
  }
  if (!present(src_context)) {
    return Error(fmt::format("NO_CONTEXT:{} (no {}.md in psyches/tracked/ \u2014 nothing to fork)", src, src));
  }
  std::error_code ec;
  // With copy_options::none the copy fails instead of overwriting if the target appeared after the
  // check above.
  fs::copy_file(src_context, new_context, fs::copy_options::none, ec);
  if (ec) {
    return Error(fmt::format("COPY_FAILED:{} -> {} ({})", src_context.native(), new_context.native(), ec.message()));
  }
  // Memory is optional: a failed copy only warns on stderr, and the fork still succeeds with the
  // context alone.
  if (present(src_memory)) {
    fs::copy_file(src_memory, new_memory, fs::copy_options::none, ec);
    if (ec) std::fprintf(stderr, "[fork] memformat copy failed (non-fatal): %s\n", ec.message().c_str());
  }
  return {};
}

int run(const ForkArgs& args) {
  // Refused before anything is copied: a fork that cannot start leaves nothing.
  if (auto problem = start::period_problem(args.period)) {
    live_ids::print_error("FORK", *problem);
    return 1;
  }
  if (auto forked = fork_files_only(args.src, args.new_id); !forked) {
    std::fprintf(stderr, "%s\n", forked.error().message.c_str());
    return 1;
  }
  std::printf("FORKED:%s -> %s\n", args.src.c_str(), args.new_id.c_str());
  // The exit status is the start's, so a fork whose start fails still leaves the copied files
  // behind.
  return start::start_command("FORK", args.new_id, args.period, agent_ids::BumpKind::Start);
}

}  // namespace vesk::live::fork
