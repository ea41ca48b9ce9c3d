/*
 * Mirrors this session's VESK export into the agent settings file. The value comes from the last
 * `export VESK=` line of the host's env file, and LIVE is that value plus " live". The settings
 * path is followed through links, checked to be a regular file, read under a size cap, checked for
 * valid UTF-8 and parsed. compute_settings_update then decides whether anything changes, and only
 * a changed document is serialized and written back with the file's old mode. Each outcome is
 * reported as one "[vesk]"-prefixed line on stderr.
 */
#include "hooks/settings_sync.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/file_replace.hpp"
#include "common/json_file.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "hooks/claude_host.hpp"
#include "hooks/env_file.hpp"

namespace vesk::settings_sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Far above any settings file the agent CLI writes; the sync runs at every
// session start.
constexpr veskery::ReadLimits SETTINGS_LIMITS{4 * 1024 * 1024, true};

void say(const std::string& line) { std::fputs(("[vesk] " + line + "\n").c_str(), stderr); }

ordered_json env_object(std::string_view vesk, std::string_view live) {
  ordered_json env = ordered_json::object();
  env["VESK"] = std::string(vesk);
  env["LIVE"] = std::string(live);
  return env;
}

// True only for a string member with exactly this value; a missing key, a number or a null all
// count as different, so they get overwritten.
bool holds(const ordered_json& obj, const char* key, std::string_view value) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

std::optional<std::string> parse_vesk_from_env_file(std::string_view text) {
  return env_file::last_export(text, "VESK");
}

std::optional<ordered_json> compute_settings_update(const ordered_json& doc, std::string_view vesk,
                                                    std::string_view live) {
  if (!doc.is_object()) return std::nullopt;
  const auto env = doc.find("env");
  const bool has_env = env != doc.end() && env->is_object();
  // Both values must already match to skip the write; if VESK matches but LIVE differs, the whole
  // document is still copied and both are set.
  if (has_env && holds(*env, "VESK", vesk) && holds(*env, "LIVE", live)) return std::nullopt;
  ordered_json update = doc;
  if (has_env) {
    // Every other member of env is the user's and stays where it is.
    update["env"]["VESK"] = std::string(vesk);
    update["env"]["LIVE"] = std::string(live);
  } else {
    update["env"] = env_object(vesk, live);  // in place of a non-object, else last
  }
  return update;
}

void sync_settings_json() {
  const auto env_file = claude_host::env_file();
  if (!env_file) return;
  const auto env_text = veskery::read_file(*env_file);
  if (!env_text) return;
  const auto vesk = parse_vesk_from_env_file(*env_text);
  if (!vesk) return;
  // For example, VESK "/opt/vesk" gives LIVE "/opt/vesk live".
  const std::string live = *vesk + " live";

  fs::path path;
  try {
    path = claude_host::settings_path();
  } catch (const Fatal&) {
    say("settings.json sync: no home dir");
    return;
  }
  // A linked settings file is updated where it lives; the link stays a link.
  const fs::path target = file_replace::follow_links(path);
  struct stat st {};
  // st is filled here and its st_mode is passed to replace, so the rewritten file keeps the old
  // permission bits.
  const bool regular = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const auto malformed = [] { say("settings.json sync: malformed JSON, skipping"); };
  auto text = regular ? veskery::read_file(target, SETTINGS_LIMITS) : Result<std::string>(Error("not a file"));
  // A regular file over the cap is damaged, as broken JSON is, and stays unread.
  if (!text && text.error().kind == ErrorKind::InvalidData) return malformed();
  // A file that cannot be read and text that is not valid UTF-8 both end here, leaving the file
  // untouched.
  if (!text || !utf8::is_valid(*text)) {
    say("settings.json sync: file missing, skipping");
    return;
  }
  const auto doc = json_file::parse(*text);
  if (!doc || !doc->is_object()) return malformed();
  const auto update = compute_settings_update(*doc, *vesk, live);
  if (!update) return;
  std::string out;
  try {
    // Indent of two spaces with ensure_ascii off, so non-ASCII stays raw UTF-8; nlohmann's dump
    // throws on strings that are invalid UTF-8, which the catch turns into a message.
    out = update->dump(2, ' ', false);
  } catch (const nlohmann::json::exception& e) {
    say(fmt::format("settings.json sync: serialize failed: {}", e.what()));
    return;
  }
  if (auto written = file_replace::replace(target, out, st.st_mode, file_replace::Durability::Synced); !written) {
    say(fmt::format("settings.json sync: write failed: {}", written.error().message));
    return;
  }
  say(fmt::format("synced settings.json env: VESK={} LIVE={}", *vesk, live));
}

}  // namespace vesk::settings_sync
