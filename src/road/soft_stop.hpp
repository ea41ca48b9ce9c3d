// Taking a perch off the air without losing what it holds: the markers that
// make it look reachable go, its record and spool stay.
#pragma once

#include <filesystem>
#include <string_view>

namespace vesk::soft_stop {

// Deletes `ready`, `poison`, `.idle-ready`, `.has-messages` and
// `.session-ended` in the perch directory and every "*.msg" file of its
// `inbox`; each failure (a missing file included) is ignored. info.json and
// spool.db stay.
void soft_stop_perch(const std::filesystem::path& perch_dir, std::string_view id);

}  // namespace vesk::soft_stop
