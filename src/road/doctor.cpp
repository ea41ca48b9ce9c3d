#include "road/doctor.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "common/subprocess.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/deliver.hpp"
#include "road/listener.hpp"
#include "road/registry.hpp"
#include "road/soft_stop.hpp"
#include "road/spool_schema.hpp"

namespace vesk::doctor {
namespace {

namespace fs = std::filesystem;

class Findings {
 public:
  explicit Findings(bool fix) : fix_(fix) {}
  bool fixing() const { return fix_; }

  void problem(const std::string& line) {
    ++problems_;
    text_ += "PROBLEM " + line + "\n";
  }
  void fixed(const std::string& line) {
    ++fixed_;
    text_ += "FIXED   " + line + "\n";
  }
  // A repair that did not succeed: the problem remains.
  void failed(const std::string& line) { text_ += "FAILED  " + line + "\n"; }

  Outcome finish() const {
    Outcome out{text_, 0};
    const int remaining = problems_ - fixed_;
    if (problems_ == 0) {
      out.text += "Healthy: no problems found.\n";
    } else {
      out.text += fmt::format("{} problem(s) found, {} fixed, {} remaining.\n", problems_, fixed_, remaining);
    }
    out.exit_code = remaining == 0 ? 0 : 1;
    return out;
  }

 private:
  bool fix_;
  int problems_ = 0;
  int fixed_ = 0;
  std::string text_;
};

// A row counts as dead only when its pid is not running here and nothing
// answers at its address: a poll in another pid namespace has a pid that
// means nothing here. --fix removes the row only while it is still the one
// judged dead, so a poll that registered meanwhile keeps its row.
void check_registry(const fs::path& vdir, Findings& f) {
  auto rows = registry::list_rows(vdir);
  if (!rows) {
    f.problem(fmt::format("registry: cannot be read: {}", rows.error().message));
    if (!f.fixing() || !registry::is_damaged(rows.error())) return;
    if (auto aside = registry::set_aside_damaged(vdir)) {
      f.fixed(fmt::format("set the damaged registry aside as {} and started an empty one; listeners register again "
                          "when they next start",
                          aside->filename().string()));
    }
    return;
  }
  for (const auto& row : *rows) {
    if (row.pid && process::is_process_alive(*row.pid)) continue;
    if (deliver::listener_answers(row.address)) continue;
    const std::string id = utf8::lossy(row.id);
    const std::string pid = row.pid ? std::to_string(*row.pid) : "(invalid)";
    f.problem(fmt::format("registry: row '{}' names pid {}, which is not running", id, pid));
    if (!f.fixing()) continue;
    const auto removed = row.pid ? registry::unregister_if_owned(row.id, row.address, *row.pid, vdir)
                                 : registry::unregister_if_damaged(row.id, row.address, vdir);
    if (removed && *removed) {
      f.fixed(fmt::format("removed the registry row '{}'", id));
    } else if (removed) {
      f.fixed(fmt::format("registry row '{}' was replaced meanwhile; left alone", id));
    }
  }
}

// True when a listener answers at the perch's registered address.
bool perch_answers(const std::string& id, const fs::path& vdir) {
  const auto address = registry::lookup_address(id, vdir);
  return address && deliver::listener_answers(*address);
}

std::optional<std::string> spool_damage(const fs::path& db) {
  auto conn = sqlite::Connection::open(db);
  if (!conn) return conn.error().message;
  auto stmt = conn->prepare("PRAGMA quick_check");
  if (!stmt) return stmt.error().message;
  std::string verdict;
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error().message;
    if (!*more) break;
    auto text = stmt->column_text(0);
    if (!text) return text.error().message;
    if (!verdict.empty()) verdict += "; ";
    verdict += *text;
  }
  if (verdict == "ok") return std::nullopt;
  return verdict.empty() ? "no verdict" : verdict;
}

// The pid of the listener a ready perch's record names, when that listener
// is gone: not running here, and nothing answers at the perch's address.
std::optional<uint32_t> gone_listener(const fs::path& dir, const std::string& id, const types::InfoJson& record) {
  const auto pid = record.pid.number();
  std::error_code ec;
  if (!pid || !fs::exists(veskery::ready_file_in(dir), ec) || process::is_process_alive(*pid) ||
      perch_answers(id, dir.parent_path())) {
    return std::nullopt;
  }
  return pid;
}

// The table of where split messages stand: every open of the spool mends
// it, so a damaged one is met here only on a spool nothing opened since.
// --fix makes it as an open would; the messages stay as they are.
void check_parts(const fs::path& spool, const std::string& id, Findings& f) {
  auto conn = sqlite::Connection::open(spool);
  if (!conn) return;
  auto damage = spool_schema::parts_damage(*conn);
  if (!damage) {
    f.problem(fmt::format("perch '{}': the parts table of spool.db cannot be read: {}", id, damage.error().message));
    return;
  }
  if (!*damage) return;
  f.problem(fmt::format("perch '{}': spool.db has {}; split messages may repeat or stop there", id, **damage));
  if (!f.fixing()) return;
  auto mended = spool_schema::mend_parts(*conn);
  if (!mended) {
    f.failed(fmt::format("perch '{}': the parts table could not be made anew: {}", id, mended.error().message));
  } else if (!*mended) {
    f.fixed(fmt::format("perch '{}': the parts table of spool.db was made right meanwhile", id));
  } else {
    f.fixed(fmt::format("perch '{}': made the parts table of spool.db anew (a split message whose record it lost "
                        "starts again from its first part; no message was touched)",
                        id));
  }
}

// Just before a repair: the record still names the dead pid (no poll took
// the perch over meanwhile) and still nothing answers.
bool still_dead(const fs::path& dir, const std::string& id, uint32_t pid) {
  const auto record = types::read_info(veskery::info_file_in(dir));
  return record && record->pid.number() == pid && !perch_answers(id, dir.parent_path());
}

// A listener that died (a poll killed outright) while the session that owns
// the perch goes on: that session serves the perch through its hooks, which
// find it only while it is marked ready. It is set back as the listener's
// clean exit leaves it, its pid "BUSY" and every other key as it stands,
// while the record still names the dead pid (the registry row goes with the
// registry's check). A soft stop would leave the session deaf.
void set_back(const fs::path& dir, const std::string& id, uint32_t pid, uint32_t owner, Findings& f) {
  f.problem(fmt::format("perch '{}': marked ready, but its listener (pid {}) is gone; its session (pid {}) still "
                        "serves it through its hooks: --fix marks the listener gone, as its clean exit would, and "
                        "keeps the perch up",
                        id, pid, owner));
  if (!f.fixing()) return;
  // By the directory's own name: the record it holds, whatever `id` shows.
  const bool marked = still_dead(dir, id, pid) && listener::mark_info_busy_if_named(dir.filename().native(), pid);
  if (marked) {
    f.fixed(fmt::format("perch '{}': its listener's pid is now BUSY, as after a clean exit; its session keeps it", id));
  } else if (!still_dead(dir, id, pid)) {
    f.fixed(fmt::format("perch '{}' has a listener again; left alone", id));
  }
}

// A listener that died with no session of the perch's own left to serve it:
// the perch is taken off the air.
void soft_stop(const fs::path& dir, const std::string& id, uint32_t pid, Findings& f) {
  f.problem(fmt::format("perch '{}': marked ready, but its listener (pid {}) is gone, and no session that owns it "
                        "runs: --fix soft-stops it",
                        id, pid));
  if (!f.fixing()) return;
  std::error_code ec;
  if (still_dead(dir, id, pid)) {
    soft_stop::soft_stop_perch(dir, id);
    if (!fs::exists(veskery::ready_file_in(dir), ec)) f.fixed(fmt::format("soft-stopped perch '{}'", id));
  } else {
    f.fixed(fmt::format("perch '{}' has a listener again; left alone", id));
  }
}

void check_perch(const fs::path& dir, const std::string& id, Findings& f) {
  std::error_code ec;
  const fs::path info = veskery::info_file_in(dir);
  if (fs::exists(info, ec)) {
    const auto record = types::read_info(info);
    if (!record) {
      f.problem(fmt::format("perch '{}': info.json cannot be read as a perch record", id));
    } else if (record->vesk_id != id) {
      f.problem(fmt::format("perch '{}': its record names the perch '{}' (a copied directory?); no lookup uses it",
                            id, utf8::lossy(record->vesk_id)));
    } else if (const auto pid = gone_listener(dir, id, *record)) {
      const auto owner = process::owner_of(*record);
      if (owner && process::is_alive(*owner)) {
        set_back(dir, id, *pid, owner->pid, f);
      } else {
        soft_stop(dir, id, *pid, f);
      }
    }
  }
  if (const fs::path spool = veskery::spool_file_in(dir); fs::exists(spool, ec)) {
    if (auto damage = spool_damage(spool)) {
      f.problem(fmt::format("perch '{}': spool.db failed its integrity check: {}", id, utf8::lossy(*damage)));
    } else {
      check_parts(spool, id, f);
    }
  }
}

void check_perches(const fs::path& vdir, Findings& f) {
  std::error_code ec;
  fs::directory_iterator it(vdir, ec);
  if (ec) {
    f.problem(fmt::format("veskery: cannot be listed: {}", ec.message()));
    return;
  }
  std::vector<std::pair<std::string, fs::path>> dirs;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    dirs.emplace_back(utf8::lossy(it->path().filename().native()), it->path());
  }
  if (ec) f.problem(fmt::format("veskery: listing stopped midway: {}", ec.message()));
  std::sort(dirs.begin(), dirs.end());
  for (const auto& [id, dir] : dirs) check_perch(dir, id, f);
}

void check_git(Findings& f) {
  auto out = subprocess::spawn_capture_no_inherit("git", {"--version"}, {});
  if (!out || out->exit_code != 0) {
    f.problem("git: not found or not working; repository names and Psyche history need it");
  }
}

}  // namespace

Outcome run(bool fix) {
  Findings f(fix);
  fs::path vdir;
  try {
    vdir = veskery::veskery_dir();
  } catch (const Fatal& e) {
    f.problem(fmt::format("home: {}", e.what()));
    return f.finish();
  }
  if (::access(vdir.c_str(), R_OK | W_OK | X_OK) != 0) {
    f.problem(fmt::format("home: {} is not readable and writable", utf8::lossy(vdir.native())));
  }
  check_registry(vdir, f);
  check_perches(vdir, f);
  check_git(f);
  return f.finish();
}

}  // namespace vesk::doctor
