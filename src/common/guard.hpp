// Work that its caller must survive: a hook that may not disturb its host, a
// loop that goes on after a failed step. Any failure inside is dropped and the
// caller carries on as if the work had been done.
#pragma once

#include <utility>

namespace vesk::guard {

template <class F>
void swallow(F&& work) noexcept {
  try {
    std::forward<F>(work)();
  } catch (...) {
  }
}

}  // namespace vesk::guard
