/*
 * Names each list mode for display and streams; a value outside the enum is named "Online".
 */
#include "common/list_filter.hpp"

namespace vesk::list_filter {

std::string_view ListMode::name() const {
  switch (v_) {
    case Online: return "Online";
    case All: return "All";
    case Offline: return "Offline";
  }
  return "Online";
}

std::ostream& operator<<(std::ostream& os, ListMode mode) { return os << mode.name(); }

}  // namespace vesk::list_filter
