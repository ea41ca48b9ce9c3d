#include "road/soft_stop.hpp"

#include <system_error>

namespace vesk::soft_stop {

namespace fs = std::filesystem;

void soft_stop_perch(const fs::path& perch_dir, std::string_view /*id*/) {
  std::error_code ec;
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    fs::remove(perch_dir / name, ec);
  }
  fs::directory_iterator it(perch_dir / "inbox", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".msg") continue;
    // A directory that happens to end in ".msg" is not a message file.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    std::error_code rm_ec;
    fs::remove(p, rm_ec);
  }
}

}  // namespace vesk::soft_stop
