// The Psyche's standing instructions (psyche.md), given to every fresh session.
#pragma once

#include <string_view>

namespace vesk::wrapper::psyche_md {

extern const std::string_view PSYCHE_MD;

}  // namespace vesk::wrapper::psyche_md
