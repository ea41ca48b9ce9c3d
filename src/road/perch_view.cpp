/*
 * Builds the perch table. collect goes through every perch from veskery_perches, asks a Keep
 * predicate whether to show it, turns its record into sanitized text cells and sorts them by id.
 * render pads those cells into aligned columns. list_text and list_working_text differ only in the
 * predicate and in the line printed when no row is kept.
 */
#include "road/perch_view.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/list_filter.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::perch_view {
namespace {

std::string pid_text(const types::PidValue& pid) {
  // A numeric pid prints as its number, otherwise as its text form; when there is neither it is
  // empty, which cell then shows as "-".
  if (const auto n = pid.number()) return std::to_string(*n);
  return pid.text().value_or("");
}

// Characters that would break a row (line ends, tabs, escapes) print as '?'.
std::string cell(std::string_view text) {
  std::string out = utf8::lossy(text);
  for (char& c : out) {
    // UTF-8 multi-byte sequences use bytes of 0x80 and above, so only control bytes and DEL are
    // replaced. An empty result becomes "-" so that no column is left blank.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out.empty() ? "-" : out;
}

std::string age_of(const std::string& id, int64_t now) {
  struct stat st {};
  // The age comes from the info file's modification time, not from a field in the record; if stat
  // fails it shows "-".
  if (::stat(veskery::info_file(id).c_str(), &st) != 0) return "-";
  return time::relative_time(st.st_mtim.tv_sec, now);
}

// Display width in code points; close enough for alignment of ids and paths.
size_t width(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is the two bytes C3
    // A9 and counts as 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

Result<std::vector<Row>> collect(const Keep& keep) {
  const int64_t now = veskery::now_epoch_secs();
  auto perches = veskery_perches::enumerate_perches();
  if (!perches) return perches.error();
  std::vector<Row> rows;
  for (const auto& [id, record] : *perches) {
    const bool online = veskery_perches::is_perch_online(id);
    if (!keep(id, record, online)) continue;
    rows.push_back({cell(id), cell(std::string(types::json_text(record.state))), online ? "online" : "offline",
                    cell(pid_text(record.pid)), cell(record.session_id), age_of(id, now),
                    cell(record.cwd.value_or(""))});
  }
  // The sort compares the sanitized ids produced by cell.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  return rows;
}

std::string render(const std::vector<Row>& rows, std::string_view empty_line) {
  if (rows.empty()) return fmt::format("{}\n", empty_line);
  using Cells = std::array<std::string, 7>;
  std::vector<Cells> table;
  table.push_back({"ID", "STATE", "STATUS", "PID", "SESSION", "UPDATED", "CWD"});
  for (const auto& r : rows) table.push_back({r.id, r.state, r.online, r.pid, r.session, r.age, r.cwd});
  std::array<size_t, 7> widths{};
  for (const auto& cells : table) {
    // The header row is measured too, so a column is never narrower than its title.
    for (size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], width(cells[i]));
  }
  std::string out;
  for (const auto& cells : table) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      line += cells[i];
      // Pads each cell to its column width plus two spaces. With widths[0] = 5, the header "ID"
      // gets 5 - 2 + 2 = 5 spaces. The last column is never padded.
      if (i + 1 < cells.size()) line += std::string(widths[i] - width(cells[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

Result<std::string> list_text(bool all, bool offline, bool here) {
  const auto mode = list_filter::ListMode::from_flags(all, offline);
  std::vector<std::string> names;
  if (here) names = veskery_perches::derive_current_repo_names();
  const auto rows = collect([&](const std::string& id, const types::InfoJson&, bool online) {
    // An online perch is kept only if the mode shows online ones, and likewise for offline. With
    // --here, the perch also needs history in one of the current repo's names.
    if (online ? !mode.shows_online() : !mode.shows_offline()) return false;
    return !here || veskery_perches::perch_has_any_repo_history(id, names);
  });
  if (!rows) return rows.error();
  return render(*rows, "No perches.");
}

Result<std::string> list_working_text(const std::optional<std::string>& self_id) {
  // With no self_id the prefix is empty, and rfind("", 0) is 0, so every online worker is kept.
  // With "abc", only ids that start with "abc-w" are kept.
  const std::string prefix = self_id ? *self_id + "-w" : "";
  const auto rows = collect([&](const std::string& id, const types::InfoJson&, bool online) {
    return online && veskery_perches::is_worker_perch(id) && id.rfind(prefix, 0) == 0;
  });
  if (!rows) return rows.error();
  return render(*rows, "No working perches.");
}

}  // namespace vesk::perch_view
