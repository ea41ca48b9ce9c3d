// Calls from the wrapper into modules that other parts of the tool own (the
// live-agent context store and signoff, the live start's pid file). Each is a
// small stand-in here until its owner lands, so the wrapper's call sites stay
// what they will be.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::wrapper::seams {

// The init_signoff envelope, with the final commune when one is given.
std::string compose_init_signoff_payload(std::string_view timestamp, std::string_view final_commune);

// Records the Psyche's context files in its Git history.
void commit_psyche_history(const std::filesystem::path& psyche_dir, std::string_view self_id);

// The generation the Psyche status file records, 0 when none.
uint32_t read_status_generation(std::string_view self_id);

// `.psyche-wrapper-<self_id>.pid`: the running wrapper's pid, for Touch and stop.
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);

// Context the Psyche's fresh session gets after its standing instructions.
std::string session_start_context(std::string_view self_id);

}  // namespace vesk::wrapper::seams
