// The echo commune: a short-lived process that takes the part of Self's
// transcript after the commune cursor, has a small Claude model summarise it
// into briefs, and delivers each brief as an echo_commune envelope to the
// Psyche (and, when asked, to Self). The Psyche wrapper starts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/subprocess.hpp"

namespace vesk::echo_commune {

namespace fs = std::filesystem;

// Set on the summary run: the hooks of that Claude session see it and neither
// offer it a live agent nor leave a sentinel that would fire another commune.
inline constexpr const char* GUARD_VAR = "VESK_ECHO_COMMUNE";
inline constexpr std::string_view ECHO_COMMUNE_NOTE = "Echo commune brief \u2014 auto-fired";
inline constexpr std::chrono::minutes SUMMARY_TIME_LIMIT{10};
// Bounds what the summary run reads, and so what it costs.
inline constexpr uint64_t EXCERPT_BYTE_CAP = 65536;

// The summary run, not started: `claude` from PATH in the Psyche context
// directory, its fifteen arguments, without VESK_SESSION_ID and with
// VESK_ECHO_COMMUNE=1.
subprocess::Command build_haiku_command(const fs::path& psyche_dir, std::string_view psyche_dir_text,
                                       std::string_view transcript_dir_text);

// What the summary run is told on its standard input.
std::string summary_instructions(const fs::path& excerpt);

// The briefs in the summary run's JSON output: the COMMUNE markers of its
// result text, in order (none at all when there was nothing worth telling).
// No value for output that is not a successful result.
std::optional<std::vector<std::string>> briefs_from_output(std::string_view output);

using DeliverToPsyche = std::function<void(std::string_view target, std::string_view body)>;
using DeliverToSelf = std::function<void(std::string_view target, std::string_view from, std::string_view body)>;

// Each non-empty brief to the Psyche and then, when asked, to Self, from
// "<self_id>-psyche".
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              bool forward_to_self, const DeliverToPsyche& deliver_to_psyche,
                              const DeliverToSelf& deliver_to_self);

// The commune cursor of a Self; 0 when the file is missing or unreadable.
int64_t read_cursor(std::string_view self_id);

// Where the host keeps the transcript of a session of Self: the folder of
// the transcript recorded with Self's perch (the host's own path, from its
// hook input); for a record without one, the projects folder of Self's
// recorded working directory (its real path, encoded). None when the record
// or its directory is gone.
std::optional<fs::path> transcript_path(std::string_view self_id, std::string_view session_uuid);

// Creates echo-input-<secs>.jsonl exclusively, trying later seconds while the
// name is taken, so that two runs never write the same excerpt. The run
// removes it once its summary run has ended.
Result<fs::path> reserve_excerpt_file(int64_t secs);

// Refuses a session id that is not a Claude session id, a bad Self id, and a
// Psyche id other than "<self_id>-psyche".
Status check_ids(std::string_view session_uuid, std::string_view self_id, std::string_view psyche_id);

// The values of `_echo-commune [--force] [--forward-to-self] SESSION_UUID SELF_ID PSYCHE_ID`.
struct EchoCommuneArgs {
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid;
  std::string self_id;
  std::string psyche_id;
};

// `vesk _echo-commune [--force] [--forward-to-self] SESSION_UUID SELF_ID PSYCHE_ID`
int run(const EchoCommuneArgs& args);

}  // namespace vesk::echo_commune
