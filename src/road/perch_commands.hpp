// The perch management commands: list, whoami, stop, list-working, doctor and
// klv-setup.
#pragma once

#include <optional>
#include <string>

namespace vesk::perch_commands {

// The values of `list [--all] [--offline] [--here]`.
struct ListArgs {
  bool all = false;
  bool offline = false;
  bool here = false;
};

// The values of `stop [ID] [--all]`.
struct StopArgs {
  std::optional<std::string> id;
  bool all = false;
};

// The values of `list-working [SELF_ID]`.
struct ListWorkingArgs {
  std::optional<std::string> self_id;
};

// The values of `doctor [--fix]`.
struct DoctorArgs {
  bool fix = false;
};

int run_list(const ListArgs& args);
int run_whoami();
int run_stop(const StopArgs& args);
int run_list_working(const ListWorkingArgs& args);
int run_doctor(const DoctorArgs& args);
int run_klv_setup();

}  // namespace vesk::perch_commands
