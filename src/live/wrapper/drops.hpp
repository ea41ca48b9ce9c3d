// The drop files Self writes for its Psyche (a commune, a signoff), fed to
// the Psyche's session as turns. A drop is taken (renamed to its taken name)
// before it is read, and the taken copy goes only after its turn succeeded.
#pragma once

#include <filesystem>
#include <string>

#include "live/wrapper/answering.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/deps.hpp"
#include "live/wrapper/session.hpp"

namespace vesk::wrapper::drops {

namespace fs = std::filesystem;

class Drops {
 public:
  Drops(const deps::Psyche& psyche, const session::Session& session, answering::Answering& answering)
      : psyche_(psyche), session_(session), answering_(answering) {}

  // The drop a `file_drop` line announced, fed as a turn.
  control::FileDropOutcome process(const std::string& kind, const std::string& path) const;
  // A drop taken by a wrapper that ended during its turn goes back to its place.
  void restore_taken() const;

 private:
  bool feed_taken(const std::string& kind, const fs::path& drop) const;

  const deps::Psyche& psyche_;
  const session::Session& session_;
  // A signoff drop's final session goes where every signoff's does.
  answering::Answering& answering_;
};

}  // namespace vesk::wrapper::drops
