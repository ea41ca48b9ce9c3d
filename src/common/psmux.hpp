// The tool's handle on psmux, an outside executable kept in the bin directory
// of the home. Nothing of psmux is run; only its presence is checked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk::psmux {

namespace fs = std::filesystem;

struct Psmux {
  fs::path path;  // <bin_dir>/psmux

  // The handle when the executable exists now; otherwise a NotFound error
  // "psmux not found at {path}". Creates the home and bin directories.
  static Result<Psmux> create();
};

// "--- [INCOMING] message from {sender} ---\n{body}", both used unchanged.
std::string frame_message(std::string_view sender, std::string_view body);

}  // namespace vesk::psmux
