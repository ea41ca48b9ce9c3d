#include "hooks/version_trampoline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/file_replace.hpp"
#include "common/text_lines.hpp"
#include "common/utf8.hpp"
#include "common/version_text.hpp"
#include "common/veskery.hpp"
#include "hooks/claude_host.hpp"
#include "hooks/env_file.hpp"

namespace vesk::version_trampoline {
namespace {

namespace fs = std::filesystem;

void say(const std::string& line) { std::fputs(("[vesk] version trampoline: " + line + "\n").c_str(), stderr); }

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_owner_only(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && file_replace::is_owner_only(st);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Names in the plugin directory, sorted, so that the first of two equal
// versions is the same on every start.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void rewrite_env_file(const fs::path& new_exe) {
  const auto env = claude_host::env_file();
  if (!env) return;
  const fs::path target = file_replace::follow_links(*env);
  auto text = veskery::read_file(target);
  if (!text) return;
  struct stat st {};
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? st.st_mode : 0600;
  (void)file_replace::replace(target, rewrite_export_lines(*text, new_exe.native()), mode,
                                 file_replace::Durability::Synced);
}

// Copies a file of the newer version into the running one, unless a start
// before this one already did: reading the bytes is cheaper than writing and
// syncing them again.
void backfill(const fs::path& from, const fs::path& to, std::string_view what) {
  if (file_replace::same_content(from, to)) return;
  if (auto copied = file_replace::copy_over(from, to); !copied) {
    say(fmt::format("backfill {} failed: {}", what, copied.error().message));
  }
}

}  // namespace

std::optional<PluginVersion> parse_version(std::string_view text) {
  return version_text::parse(text, version_text::Sign::PlusAllowed);
}

std::optional<fs::path> newer_version_dir(const fs::path& exe) {
  const fs::path running_dir = exe.parent_path();
  const fs::path plugin_dir = running_dir.parent_path();
  if (exe.filename().empty() || running_dir.filename().empty() || plugin_dir.empty()) return std::nullopt;
  auto best = parse_version(running_dir.filename().native());
  if (!best) return std::nullopt;
  std::optional<fs::path> chosen;
  for (const auto& name : sorted_names(plugin_dir)) {
    const auto v = parse_version(utf8::lossy(name));
    if (!v) continue;
    const fs::path dir = plugin_dir / name;
    if (present(dir / ".orphaned_at")) continue;
    // A version still being installed has no executable yet, and one that
    // another user could have changed is never run nor copied.
    if (*v > *best && is_owner_only(dir / exe.filename())) {
      best = v;
      chosen = dir;
    }
  }
  return chosen;
}

std::string rewrite_export_lines(std::string_view text, std::string_view exe) {
  std::string out;
  for (const std::string_view line : text_lines::split(text)) {
    if (line.starts_with("export VESK=")) {
      out += env_file::export_line("VESK", exe);
    } else if (line.starts_with("export LIVE=")) {
      out += env_file::export_line("LIVE", std::string(exe) + " live");
    } else {
      out += line;
      out += '\n';
    }
  }
  if (out.empty()) out += '\n';  // an empty file becomes one line feed
  return out;
}

void version_trampoline_at(const fs::path& exe) {
  const auto chosen = newer_version_dir(exe);
  if (!chosen) return;
  const fs::path new_exe = *chosen / exe.filename();
  rewrite_env_file(new_exe);
  say(fmt::format("upgrading from {} to {}", exe.parent_path().filename().native(), chosen->filename().native()));
  backfill(new_exe, exe, "binary");
  const fs::path hooks = *chosen / "hooks" / "hooks.json";
  if (is_regular(hooks)) {
    const fs::path target_dir = exe.parent_path() / "hooks";
    std::error_code ec;
    fs::create_directories(target_dir, ec);
    backfill(hooks, target_dir / "hooks.json", "hooks.json");
  }
  // The version reminder reads the changelog beside the hooks that run: it
  // must be the one of the version it announces.
  const fs::path changelog = *chosen / "CHANGELOG.md";
  if (is_regular(changelog)) backfill(changelog, exe.parent_path() / "CHANGELOG.md", "CHANGELOG.md");
}

void version_trampoline() {
  if (const auto exe = claude_host::executable_path()) version_trampoline_at(*exe);
}

}  // namespace vesk::version_trampoline
