/*
 * Finds the psmux executable, failing with NotFound when it is absent. It also formats an incoming
 * message as one header line naming the sender, followed by the body.
 */
#include "common/psmux.hpp"

#include <fmt/format.h>

#include "common/veskery.hpp"

namespace vesk::psmux {

Result<Psmux> Psmux::create() {
  const fs::path path = veskery::psmux_executable();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return Error(fmt::format("psmux not found at {}", path.native()), ErrorKind::NotFound);
  }
  return Psmux{path};
}

std::string frame_message(std::string_view sender, std::string_view body) {
  std::string frame = "--- [INCOMING] message from ";
  frame.append(sender);
  frame += " ---\n";
  frame.append(body);
  return frame;
}

}  // namespace vesk::psmux
