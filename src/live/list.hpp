// Listings of live agents and of their Psyches. A perch root that cannot be
// listed is an error, never an empty listing.
#pragma once

#include <string>

#include "common/result.hpp"

namespace vesk::live::list {

// One line per live agent: id, online/offline, Psyche online/offline, cwd.
Result<std::string> live_list_text(bool all, bool offline, bool here);
// One line per Psyche perch: id, wrapper pid (alive/dead), generation.
Result<std::string> psyche_list_text();

// The values of `live list [--all] [--offline] [--here]`.
struct ListArgs {
  bool all = false;
  bool offline = false;
  bool here = false;
};

int run_list(const ListArgs& args);
int run_list_psyches();

}  // namespace vesk::live::list
