// Writers for the files of a perch, for tests that lay perches out by hand.
#pragma once

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace vesk::test {

// A record in the compact form the tool writes; `pid` and `extra` are raw
// JSON fragments ("1234", "\"BUSY\"", ",\"parent_pid\":7").
inline std::string record_json(const std::string& id, const std::string& pid,
                               const std::string& session = "sid", const std::string& state = "listener",
                               const std::string& extra = "") {
  return "{\"vesk_id\":\"" + id + "\",\"started\":\"2026-01-01 00:00:00 PST\",\"mode\":\"listen\",\"pid\":" +
         pid + ",\"session_id\":\"" + session + "\",\"state\":\"" + state + "\"" + extra + "}";
}

// A perch directory under <home>/veskery with its record and, when asked, its
// `ready` marker.
inline std::filesystem::path write_perch(const std::filesystem::path& home, const std::string& dir_name,
                                         const std::string& info, bool ready = true) {
  const std::filesystem::path dir = home / "veskery" / dir_name;
  write_text_file(dir / "info.json", info);
  if (ready) write_text_file(dir / "ready", "");
  return dir;
}

}  // namespace vesk::test
