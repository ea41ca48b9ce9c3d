// What the live-agent picker asks: which agent to launch in this repository
// (the recent ones, or starter names for a first agent), and what a typed-in
// name would meet. Built from the project's agent-id file and the perches;
// nothing here writes a file or prints on its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "road/agent_ids.hpp"

namespace vesk::live::pick_spec {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

struct Starter {
  std::string_view name;
  std::string_view description;
};

// Offered when a repository has no agent history: the first three as options,
// all ten in the body. Every label built from them keeps the agent-id rule.
inline constexpr std::array<Starter, 10> STARTER_POOL{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

// The longest prefix that still leaves "<prefix>-bug-handler" within 64.
inline constexpr std::size_t kMaxPrefix = 52;

// A directory's base name reduced to [A-Za-z0-9_-], at most 52 characters;
// none when nothing is left.
std::optional<std::string> starter_pool_repo_prefix(std::string_view base_name);
// The prefix of the current directory's own name (not canonicalised).
std::optional<std::string> current_repo_prefix();
std::string starter_label(const std::optional<std::string>& prefix, std::string_view name);
// "- {label} — {description}"
std::string starter_line(std::string_view label, std::string_view description);

// An agent of the project's history with its last activity in Unix seconds.
struct HistoryEntry {
  std::string id;
  int64_t last_active = 0;
};

ordered_json build_auto_spec(std::string_view id);
ordered_json build_pick_spec(const std::vector<HistoryEntry>& offline, int64_t now);
ordered_json build_all_live_spec(const std::vector<HistoryEntry>& online, int64_t now, const fs::path& cwd);
ordered_json build_prompt_new_spec();

// Whether the agent's perch works in `cwd`; an unreadable record or one
// without a recorded directory counts as this repository.
bool perch_cwd_matches(std::string_view id, const fs::path& cwd);

// The resolve object of a typed-in name.
ordered_json build_resolve_spec(std::string_view name);
// The spec of the current repository's history: auto, pick, all-live or
// prompt-new. `report` says whether a malformed agent-id file is reported.
ordered_json build_history_spec(agent_ids::Malformed report = agent_ids::Malformed::Warn);
// With a name, its resolve object; without, the history spec.
ordered_json build_spec(const std::optional<std::string>& name,
                        agent_ids::Malformed report = agent_ids::Malformed::Warn);

// The compact JSON text of a spec (invalid UTF-8 replaced).
std::string to_text(const ordered_json& spec);

// The spec with the list in its body_addendum shortened from its end, when
// its compact text would take more than `max_bytes`, to what fits with one
// line saying how many more there are and where to see them all. A spec
// without such a list is returned as it is.
ordered_json fit(ordered_json spec, std::size_t max_bytes);

// The values of `live pick-spec [--resolve NAME]`.
struct PickSpecArgs {
  std::optional<std::string> resolve;
};

// `live pick-spec [--resolve NAME]`: the picker's offer as one compact JSON line.
int run(const PickSpecArgs& args);

}  // namespace vesk::live::pick_spec
