#include "live/wrapper/drops.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/time.hpp"
#include "common/veskery.hpp"
#include "road/drop_files.hpp"
#include "road/envelope.hpp"

namespace vesk::wrapper::drops {

// A drop is taken (renamed to its taken name) before it is read: Self may
// write its next drop while the turn runs, for up to half an hour, and that
// one must not be removed unread with this one.
control::FileDropOutcome Drops::process(const std::string& kind, const std::string& path) const {
  if (!drop_files::is_own_drop_path(path, psyche_.self_id, kind)) {
    psyche_.log(fmt::format("[FILE-DROP] refused kind={} path={}: not this agent's drop file; retaining", kind, path));
    return control::FileDropOutcome::Continue;
  }
  if (kind != "commune" && kind != "signoff") {
    psyche_.log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
    return control::FileDropOutcome::Continue;
  }
  const auto done = kind == "signoff" ? control::FileDropOutcome::BreakLoop : control::FileDropOutcome::Continue;
  const fs::path drop(path);
  // A copy taken before, whose turn failed while Self wrote this drop, is the
  // older one: it goes first, and this drop waits while it fails.
  if (drop_files::is_regular_drop(drop_files::taken_drop_path(drop))) {
    const bool fed = feed_taken(kind, drop);
    if (!fed || kind == "signoff") return done;
  }
  if (auto took = drop_files::take_drop(drop); !took) {
    psyche_.log(
        fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, took.error().message));
    return control::FileDropOutcome::Continue;
  }
  (void)feed_taken(kind, drop);
  // A signoff drop ends the loop even when its final session failed; the
  // drop is then back in its place for the next start.
  return done;
}

// Feeds the taken copy of a drop to its turn. After a successful turn the
// copy is removed; otherwise it goes back to the drop's name (to be
// announced again), or, when Self wrote a new drop meanwhile, stays taken to
// be fed before it. True when the turn succeeded.
bool Drops::feed_taken(const std::string& kind, const fs::path& drop) const {
  const fs::path taken = drop_files::taken_drop_path(drop);
  // A link at the drop file's place could point anywhere: it is not followed.
  auto text = veskery::read_file(taken, veskery::OWN_FILE);
  int32_t exit_code = 0;
  if (!text) {
    psyche_.log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, drop.string(),
                            text.error().message));
    exit_code = -1;
  } else if (kind == "commune") {
    exit_code = session_.resume(envelope::compose_commune_payload(time::format_timestamp(), *text)).exit_code;
  } else {
    (void)answering_.final_session(envelope::compose_init_signoff_payload(time::format_timestamp(), *text), &exit_code);
  }
  if (exit_code == 0) {
    if (::unlink(taken.c_str()) == 0) {
      psyche_.log(fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", kind, drop.string()));
    } else {
      psyche_.log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, drop.string(),
                              std::strerror(errno)));
    }
    return true;
  }
  const bool back = drop_files::put_back_drop(drop);
  if (text) {
    psyche_.log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume){}", kind,
                            drop.string(), exit_code,
                            back ? "" : "; a newer drop came meanwhile, this one goes first"));
  }
  return false;
}

// A drop taken by a wrapper that ended during its turn (a stop, a revive)
// goes back to its place, to be announced again.
void Drops::restore_taken() const {
  const auto project = drop_files::project_dir_of(psyche_.self_id);
  if (!project) return;
  for (const auto& kind : drop_files::KINDS) {
    const fs::path drop = drop_files::drop_file_path(*project, psyche_.self_id, kind.name);
    if (!drop_files::is_regular_drop(drop_files::taken_drop_path(drop))) continue;
    const bool back = drop_files::put_back_drop(drop);
    psyche_.log(fmt::format("[FILE-DROP] a {} drop taken by an earlier wrapper {}", kind.name,
                            back ? "is back in its place" : "stays taken: it goes before the newer drop"));
  }
}

}  // namespace vesk::wrapper::drops
