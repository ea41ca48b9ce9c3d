/*
 * Decides from the environment alone whether diagnostic tracing is on; a value that is not UTF-8
 * counts as unset.
 */
#include "common/trace.hpp"

#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"

namespace vesk::trace {

bool enabled() {
  const char* value = std::getenv("ZNA_TRACE");
  if (value == nullptr || !utf8::is_valid(value)) return false;
  const std::string_view v(value);
  return !v.empty() && v != "0";
}

}  // namespace vesk::trace
