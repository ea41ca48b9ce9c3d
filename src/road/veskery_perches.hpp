// The read side of the perches (listing, online test, worker ids) and the
// bookkeeping that ties perches to repositories: the project history in each
// info.json and the commune cursor. Apart from the listings, nothing here
// reports an error; a failure reads as "no perch", "no name" or "no change".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_file.hpp"
#include "common/result.hpp"
#include "common/types.hpp"

namespace vesk::veskery_perches {

namespace fs = std::filesystem;

// The directory names under veskery_dir() that can be perch ids, in listing
// order. A listing that fails, at its start or midway (no descriptors left, for
// one), is an error, never a shorter answer.
Result<std::vector<std::string>> perch_dir_names();

// Every perch directory with a readable record that names it, offline ones
// included, in listing order. A record whose vesk_id is another id (a copied
// directory) is left out: its perch is never found by a lookup. A record that
// is missing or not a regular file is left out; one that cannot be read for
// any other reason makes the whole listing an error.
Result<std::vector<std::pair<std::string, types::InfoJson>>> enumerate_perches();

// `ready` exists, the record reads, and its pid is text or a living process.
bool is_perch_online(std::string_view id);

// "<prefix>-w<digits>", judged at the last "-w".
bool is_worker_perch(std::string_view id);

// The last segment of a remote address without one ".git" ending.
std::optional<std::string> parse_remote_basename(std::string_view remote);
// The name of the `origin` remote of the repository around `dir`, by `git`.
std::optional<std::string> git_origin_basename(const fs::path& dir);
// The folder name of the nearest directory at or above `start` holding ".git".
std::optional<std::string> find_repo_root_name(const fs::path& start);
// The repository names of the current directory: root folder name then origin
// name (when different); outside a repository the directory's own name.
std::vector<std::string> derive_current_repo_names();

// Rewrites the perch's record through `change`, keeping every key it does
// not touch; the record is replaced through a rename. Records are rewritten
// by several processes with no lock between them (hooks, polls, doctor): a
// `change` that must not undo another's looks at the record it is given and
// leaves it alone when it is no longer the one it meant to change. True when
// the record was written; nothing is written when it is missing or one its
// readers refuse, or when `change` leaves it as it was.
bool patch_record(std::string_view id, const std::function<void(json_file::Document&)>& change);

// Puts the names at the newest place of the perch's project_history
// (types::remember_project_names), keeping
// every other key of the record as it stands.
void append_project_history(std::string_view id, const std::vector<std::string>& names);
bool perch_has_repo_history(std::string_view id, std::string_view name);
bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names);

void write_last_commune_epoch(std::string_view id, int64_t epoch);
void bump_last_commune_epoch(std::string_view id);

}  // namespace vesk::veskery_perches
