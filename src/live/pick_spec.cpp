/*
 * Builds the JSON objects the live-agent picker reads and prints one of them as a compact line.
 * With a typed name, build_resolve_spec validates it and scans the perches for its liveness and
 * for other directories it works in. Without a name, build_history_spec reads the agent-id
 * history, skips ids that fail validation, splits the rest into online and offline, sorts each by
 * recency, and chooses one of four spec kinds. fit trims the "- " list lines of a spec's
 * body_addendum from the end to meet a byte limit.
 */
#include "live/pick_spec.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/strings.hpp"
#include "common/text_lines.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::live::pick_spec {
namespace {

// The cap on every spec's options array; entries beyond it appear only as lines in the body.
constexpr std::size_t kMaxOptions = 3;
constexpr std::string_view kEmDash = "\xE2\x80\x94";

// The ASCII characters of the agent-id rule; each byte of a multi-byte UTF-8 character falls
// outside it and is dropped.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A path that cannot be canonicalised, for example one that no longer exists, is compared as
// written.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The process's directory in canonical form; empty when it cannot be read.
fs::path canonical_cwd() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  return canonical_or_same(cwd);
}

// The last name of a path as written, with '/' and '\' both separating: none
// for a root or a path ending in "..".
std::optional<std::string> final_component(std::string_view path) {
  std::optional<std::string> last;
  std::size_t pos = 0;
  // Running to `<=` also reads the part after the last separator. Empty parts from doubled or
  // trailing separators and "." are skipped: "a/b/./" gives "b", and "/" gives none.
  while (pos <= path.size()) {
    std::size_t end = path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = std::string(part);
    pos = end + 1;
  }
  // Only a final ".." is refused; "a/../b" still gives "b".
  if (last == "..") return std::nullopt;
  return last;
}

// Larger time first; equal times by id in byte order.
void sort_by_recency(std::vector<HistoryEntry>& entries) {
  // The id tie-breaker makes the order independent of the order of entries in the history file.
  std::stable_sort(entries.begin(), entries.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    if (a.last_active != b.last_active) return a.last_active > b.last_active;
    return a.id < b.id;
  });
}

ordered_json option(std::string label, std::string description) {
  ordered_json o = ordered_json::object();
  o["label"] = std::move(label);
  o["description"] = std::move(description);
  return o;
}

}  // namespace

// Characters outside the id rule are removed, not replaced: "my repo.v2" gives "myrepov2", and a
// name made only of non-ASCII characters gives none.
std::optional<std::string> starter_pool_repo_prefix(std::string_view base_name) {
  std::string kept;
  for (char c : base_name) {
    if (is_id_char(c)) kept += c;
  }
  if (kept.empty()) return std::nullopt;
  // 52 characters, '-' and "bug-handler" (11 characters) add up to exactly 64, so the longest
  // starter label still passes the id rule.
  if (kept.size() > kMaxPrefix) kept.resize(kMaxPrefix);
  return kept;
}

std::optional<std::string> current_repo_prefix() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  // The name comes from the uncanonicalised directory, so a symlinked checkout uses the link's
  // name. The root directory has no final component and gives no prefix.
  const auto name = final_component(cwd.native());
  // A name that is not valid UTF-8 gives no prefix, so the starters are offered under their bare
  // names.
  if (!name || !utf8::is_valid(*name)) return std::nullopt;
  return starter_pool_repo_prefix(*name);
}

std::string starter_label(const std::optional<std::string>& prefix, std::string_view name) {
  return prefix ? fmt::format("{}-{}", *prefix, name) : std::string(name);
}

std::string starter_line(std::string_view label, std::string_view description) {
  return fmt::format("- {} {} {}", label, kEmDash, description);
}

ordered_json build_auto_spec(std::string_view id) {
  ordered_json spec = ordered_json::object();
  spec["kind"] = "auto";
  spec["id"] = std::string(id);
  return spec;
}

ordered_json build_pick_spec(const std::vector<HistoryEntry>& offline, int64_t now) {
  ordered_json options = ordered_json::array();
  std::vector<std::string> lines;
  for (const auto& e : offline) {
    const std::string ago = time::relative_time(e.last_active, now);
    // The three most recent entries become options, and every entry, those three included, also
    // gets a line in the body.
    if (options.size() < kMaxOptions) options.push_back(option(e.id, ago));
    lines.push_back(starter_line(e.id, ago));
  }
  ordered_json spec = ordered_json::object();
  spec["kind"] = "pick";
  spec["header"] = "Agent";
  spec["question"] = "Which agent to launch?";
  spec["options"] = std::move(options);
  spec["body_addendum"] = fmt::format("All known agents in this repo:\n{}\n\n(Or type a different name as 'Other'.)",
                                      strings::join(lines, "\n"));
  return spec;
}

ordered_json build_all_live_spec(const std::vector<HistoryEntry>& online, int64_t now, const fs::path& cwd) {
  ordered_json options = ordered_json::array();
  // This kind carries no body_addendum, so fit returns it unchanged.
  for (std::size_t i = 0; i < online.size() && i < kMaxOptions; ++i) {
    const auto& e = online[i];
    // An agent whose directory cannot be read counts as "this repo", through perch_cwd_matches.
    const char* where = perch_cwd_matches(e.id, cwd) ? "this repo" : "other repo";
    options.push_back(option(fmt::format("Fork {}", e.id),
                             fmt::format("live ({}, {})", time::relative_time(e.last_active, now), where)));
  }
  ordered_json spec = ordered_json::object();
  spec["kind"] = "all-live";
  spec["header"] = "Agent";
  spec["question"] = "All known agents in this repo are currently live. Fork one or type a fresh name in Other.";
  spec["options"] = std::move(options);
  return spec;
}

ordered_json build_prompt_new_spec() {
  const auto prefix = current_repo_prefix();
  ordered_json options = ordered_json::array();
  std::vector<std::string> lines;
  // With the prefix "vesk" the labels become "vesk-bug-handler", "vesk-executor" and so on; with
  // no prefix they are the bare starter names.
  for (const auto& s : STARTER_POOL) {
    const std::string label = starter_label(prefix, s.name);
    if (options.size() < kMaxOptions) options.push_back(option(label, std::string(s.description)));
    lines.push_back(starter_line(label, s.description));
  }
  ordered_json spec = ordered_json::object();
  spec["kind"] = "prompt-new";
  spec["header"] = "Agent";
  spec["question"] = "No agents in this repo's history yet. Pick a starter or type your own.";
  spec["options"] = std::move(options);
  spec["body_addendum"] = fmt::format(
      "No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\n"
      "Full starter pool:\n{}\n\n(Or type any other ID {} must match [A-Za-z0-9_-]{{1,64}}.)",
      strings::join(lines, "\n"), kEmDash);
  return spec;
}

bool perch_cwd_matches(std::string_view id, const fs::path& cwd) {
  // An id that is not a plain path component is never turned into a file path; it counts as a
  // match, as an unreadable record does.
  if (!veskery::is_plain_component(id)) return true;
  const auto record = types::read_info(veskery::info_file(id));
  if (!record || !record->cwd) return true;
  return canonical_or_same(fs::path(*record->cwd)) == cwd;
}

ordered_json build_resolve_spec(std::string_view name) {
  ordered_json spec = ordered_json::object();
  spec["kind"] = "resolve";
  spec["name"] = std::string(name);
  // The refusal object still carries the three answer fields, set to false or empty, so a reader
  // finds the same keys as on success.
  if (const auto bad = id_validate::validate_agent_id(name)) {
    spec["error"] = "invalid id: " + bad->message();
    spec["in_this_repo_history"] = false;
    spec["live"] = false;
    spec["other_repos"] = ordered_json::array();
    return spec;
  }
  const auto history = agent_ids::read();
  const bool in_history =
      std::any_of(history.ids.begin(), history.ids.end(), [&](const auto& e) { return e.id == name; });
  const fs::path cwd = canonical_cwd();
  bool live = false;
  std::vector<std::string> other_repos;
  // Keeps each repository name once, in the order its perch is first met.
  const auto add_other = [&](std::string repo) {
    if (std::find(other_repos.begin(), other_repos.end(), repo) == other_repos.end()) {
      other_repos.push_back(std::move(repo));
    }
  };
  const auto perches = veskery_perches::enumerate_perches();
  if (perches) for (const auto& [dir_name, record] : *perches) {
    // Only the perch whose directory name equals the typed name counts; worker perches are
    // skipped.
    if (veskery_perches::is_worker_perch(dir_name) || dir_name != name) continue;
    if (veskery_perches::is_perch_online(dir_name)) live = true;
    if (record.cwd) {
      if (canonical_or_same(fs::path(*record.cwd)) != cwd) {
        // A recorded directory with no usable final component, such as "/", adds nothing.
        if (auto repo = final_component(*record.cwd)) add_other(std::move(*repo));
      }
    } else if (!in_history) {
      add_other("<unknown>");
    }
  }
  spec["in_this_repo_history"] = in_history;
  spec["live"] = live;
  spec["other_repos"] = other_repos;
  return spec;
}

ordered_json build_history_spec(agent_ids::Malformed report) {
  const auto history = agent_ids::read(report);
  const int64_t now = veskery::now_epoch_secs();
  const fs::path cwd = canonical_cwd();
  std::vector<HistoryEntry> online;
  std::vector<HistoryEntry> offline;
  for (const auto& e : history.ids) {
    // The file travels with a clone, and what the picker offers reaches the
    // model: an id that breaks the rule is never offered.
    if (id_validate::validate_agent_id(e.id)) continue;
    HistoryEntry entry{e.id, agent_ids::iso_to_epoch(e.last_active)};
    (veskery_perches::is_perch_online(e.id) ? online : offline).push_back(std::move(entry));
  }
  sort_by_recency(offline);
  sort_by_recency(online);
  // Exactly one offline agent is launched without asking, even when online ones exist. All-live is
  // chosen only when nothing is offline.
  if (online.empty() && offline.empty()) return build_prompt_new_spec();
  if (offline.empty()) return build_all_live_spec(online, now, cwd);
  if (offline.size() == 1) return build_auto_spec(offline.front().id);
  return build_pick_spec(offline, now);
}

ordered_json build_spec(const std::optional<std::string>& name, agent_ids::Malformed report) {
  return name ? build_resolve_spec(*name) : build_history_spec(report);
}

std::string to_text(const ordered_json& spec) {
  // The text is compact and unindented with non-ASCII kept as it is, and invalid UTF-8 is replaced
  // instead of throwing.
  return spec.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json fit(ordered_json spec, std::size_t max_bytes) {
  const auto body = spec.find("body_addendum");
  if (body == spec.end() || !body->is_string()) return spec;
  // The list's lines are found by their "- " prefix, so the starter lines and the history lines
  // are both trimmed.
  const auto lines = text_lines::split(body->get_ref<const std::string&>());
  std::vector<std::size_t> listed;  // the indexes of the list's lines
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("- ")) listed.push_back(i);
  }
  // What a line costs in the compact text: its escaped characters and the
  // escaped line feed before it.
  const auto cost = [](std::string_view line) { return to_text(ordered_json(std::string(line))).size(); };
  const auto note = [](std::size_t n) {
    return fmt::format("- {} {} more: $LIVE pick-spec lists every one", kEmDash, n);
  };
  std::size_t size = to_text(spec).size();
  std::size_t dropped = 0;
  // Once a line has been dropped, the note line that takes its place is counted against the limit
  // too.
  const auto over = [&] { return size + (dropped == 0 ? 0 : cost(note(dropped))) > max_bytes; };
  // Lines are dropped from the last list line backwards. If every list line is dropped and the
  // text is still over the limit, the spec is returned with only the note in the list's place.
  while (over() && dropped < listed.size()) {
    size -= cost(lines[listed[listed.size() - 1 - dropped]]);
    ++dropped;
  }
  if (dropped == 0) return spec;
  const std::size_t first_dropped = listed[listed.size() - dropped];
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool is_dropped = i >= first_dropped && std::find(listed.begin(), listed.end(), i) != listed.end();
    if (i == first_dropped) kept.push_back(note(dropped));
    if (!is_dropped) kept.emplace_back(lines[i]);
  }
  *body = strings::join(kept, "\n");
  return spec;
}

int run(const PickSpecArgs& args) {
  // The line is printed untrimmed: run does not call fit, and a malformed history file is reported
  // with the default Warn.
  const std::string line = to_text(build_spec(args.resolve)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace vesk::live::pick_spec
