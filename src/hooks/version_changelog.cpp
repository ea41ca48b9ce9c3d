/*
 * Offers each session, once, a reminder of what changed since the version recorded in a small JSON
 * sentinel. version_prompt ties the pieces together under a file lock. It reads the sentinel and
 * compares it with current_version. On an upgrade it reads and parses the changelog to count the
 * crossed sections and find their dates, or estimates the count when no changelog is readable. It
 * then advances the sentinel and queues the block from build_block_reason as a deferred spool
 * message. remind_on_stop is the cheap unlocked entry from the Stop hook, and run_version_remind
 * sets the sentinel directly.
 */
#include "hooks/version_changelog.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_lock.hpp"
#include "common/json_file.hpp"
#include "common/strings.hpp"
#include "common/text_lines.hpp"
#include "common/utf8.hpp"
#include "common/version_text.hpp"
#include "common/veskery.hpp"
#include "hooks/hook_input.hpp"
#include "road/envelope.hpp"
#include "road/hook_output.hpp"
#include "road/spool.hpp"

namespace vesk::version_changelog {
namespace {

// Removed once from the front of the whole changelog and of each heading line, so heading matching
// and heading_line numbering start after it.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The sender name under which the reminder is spooled.
constexpr std::string_view kSender = "version-change";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip_bom(std::string_view text) {
  return text.starts_with(kBom) ? text.substr(kBom.size()) : text;
}

// The length of a Unicode white-space character that ends `s`, else 0.
std::size_t trailing_space_len(std::string_view s) {
  // One-byte ASCII white space (space, and tab through carriage return) is checked first.
  // Otherwise each multi-byte sequence in kWide is tried and its byte length returned, so trim_end
  // removes whole characters, never a lone trailing byte.
  if (s.empty()) return 0;
  const char last = s.back();
  if (last == ' ' || (last >= '\t' && last <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto w : kWide) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

// Peels one trailing character per pass until trailing_space_len reports 0, so mixed runs of ASCII
// and wide spaces all go.
std::string_view trim_end(std::string_view s) {
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

// Accepts exactly ten characters, with '-' at index 4 and 7 and ASCII digits elsewhere. It checks
// shape only: a month of 13 passes, while a one-digit day fails on length.
bool is_date(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 4 || i == 7 ? s[i] != '-' : !is_digit(s[i])) return false;
  }
  return true;
}

// The record holds one version: a larger file is damaged, as broken JSON is.
constexpr veskery::ReadLimits SENTINEL_LIMITS{64 * 1024, false};

// Produces a one-key object without indentation; the replace handler substitutes invalid UTF-8
// instead of throwing.
std::string sentinel_text(std::string_view version) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = std::string(version);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string question(std::string_view old_v, std::string_view new_v, uint64_t steps) {
  if (steps == 1) return fmt::format("ZNA plugin updated v{} \u2192 v{}. Print changelog?", old_v, new_v);
  return fmt::format("ZNA plugin updated v{} \u2192 v{} ({} versions). Print changelog?", old_v, new_v, steps);
}

constexpr std::string_view kSkipOption =
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and continue with "
    "the user's prior intent.";
constexpr std::string_view kOtherInput =
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases "
    "(later / not now / ignore / stop asking / no) as \"Skip\".";
constexpr std::string_view kReturn =
    "After completing the user's choice, return control to whatever the user was working on before this prompt.";
constexpr std::string_view kExactOptions =
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):";

// Paragraphs are set apart by an empty line.
std::string join_paragraphs(const std::vector<std::string>& paragraphs) { return strings::join(paragraphs, "\n\n"); }

// The prompt used when the changelog was read. The model gets the path and the range old < version
// <= new to print or summarise, the same bounds sections_between counted with.
std::string resolved_instructions(std::string_view q, std::string_view date_suffix, std::string_view old_v,
                                  std::string_view new_v, std::string_view path) {
  return join_paragraphs({
      "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this ZNA plugin "
      "update.",
      fmt::format("Before invoking AskUserQuestion, write one short pre-question line that names the version "
                  "transition (and dates if both <old_date> and <new_date> are non-empty), e.g. \"{}\"{}.",
                  q, date_suffix),
      std::string(kExactOptions),
      fmt::format("  1. \"Yes, full changelog\" \u2014 On selection: read {} and print every H2 section where {} < "
                  "version <= {}, verbatim markdown (preserve the original H2 lines, bullet structure, and any H3 "
                  "subsections). Render in the order they appear in the file (newest first). Do not summarize, do "
                  "not paraphrase.",
                  path, old_v, new_v),
      fmt::format("  2. \"Yes, highlights only\" \u2014 On selection: read {} and synthesize 2-5 highlight bullets "
                  "across the H2 sections where {} < version <= {}. Pick 2-5 most impactful feature adds and fixes "
                  "across the range. Prefer items that change user-facing behavior. Skip purely-internal refactors "
                  "and test-only changes. Append exactly this pointer at the end: \"See {} for full detail.\"",
                  path, old_v, new_v, path),
      std::string(kSkipOption),
      std::string(kOtherInput),
      "When the question text mentions multiple versions (step_count > 1), the multi-version skip rendering "
      "applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the endpoints).",
      std::string(kReturn),
  });
}

// The prompt used when no changelog was read: the same three options, but the model is told not to
// open the file.
std::string unresolved_instructions(std::string_view old_v, std::string_view new_v, std::string_view path) {
  return join_paragraphs({
      "Render an AskUserQuestion to confirm whether the user wants to acknowledge the ZNA plugin update.",
      fmt::format("The detailed changelog is NOT available right now \u2014 {} was not readable at hook time. Do "
                  "NOT attempt to read the file; you have only the metadata in the block payload.",
                  path),
      fmt::format("Before invoking AskUserQuestion, write one short pre-question line such as: \"ZNA plugin "
                  "updated v{} \u2192 v{}. Detailed changelog not available right now.\"",
                  old_v, new_v),
      std::string(kExactOptions),
      fmt::format("  1. \"Yes, full changelog\" \u2014 On selection: respond briefly that the changelog file is not "
                  "available right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., on "
                  "GitHub). Do NOT attempt to fetch {}.",
                  path),
      fmt::format("  2. \"Yes, highlights only\" \u2014 On selection: respond briefly that the changelog file is not "
                  "available right now and you cannot summarize. Suggest the user check the repository's "
                  "CHANGELOG.md directly. Do NOT attempt to fetch {}.",
                  path),
      std::string(kSkipOption),
      std::string(kOtherInput),
      std::string(kReturn),
  });
}

// Where the changelog is, or would be, as the model is shown it.
std::string changelog_path_text() {
  // Falls back to a description when the variable is unset, empty or not valid UTF-8. Unlike
  // changelog_path it does not check that the file exists, so the unresolved block can still name
  // where it would be.
  const char* root = std::getenv("CLAUDE_PLUGIN_ROOT");
  if (root == nullptr || *root == '\0' || !utf8::is_valid(root)) return "the plugin's CHANGELOG.md";
  return (fs::path(root) / "CHANGELOG.md").string();
}

}  // namespace

bool is_plain_semver(std::string_view text) { return version_text::is_plain(text); }

// leading_plus selects the Sign mode that accepts a '+' before each part; headings and the
// sentinel use the default plain mode.
std::optional<Semver> parse_semver_tuple(std::string_view text, bool leading_plus) {
  return version_text::parse(text, leading_plus ? version_text::Sign::PlusAllowed : version_text::Sign::Plain);
}

std::optional<std::pair<Semver, std::string>> parse_h2(std::string_view line) {
  // The mark is removed before trimming, so a first line that begins with it still matches, and
  // stray trailing spaces do not break a heading.
  line = trim_end(strip_bom(line));
  constexpr std::string_view kOpen = "## [";
  // For "## [1.2.3] - YYYY-MM-DD", the text up to ']' must parse as a plain version, followed by
  // exactly " - " and a date shape. "## [1.2.3]-..." or a note after the date gives none.
  if (!line.starts_with(kOpen)) return std::nullopt;
  line.remove_prefix(kOpen.size());
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const auto version = parse_semver_tuple(line.substr(0, close));
  if (!version) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  if (!rest.starts_with(" - ")) return std::nullopt;
  rest.remove_prefix(3);
  if (!is_date(rest)) return std::nullopt;
  return std::make_pair(*version, std::string(rest));
}

std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  // Headings are found first and their indexes kept in `at`. Each body is then the lines strictly
  // between one heading and the next (or the end), so text before the first heading lands in no
  // body.
  const auto lines = text_lines::split(strip_bom(text));
  std::vector<ChangelogEntry> entries;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto h = parse_h2(lines[i])) {
      // heading_line is i + 1 to make it 1-based; the body is filled in the second pass.
      entries.push_back({h->first, std::move(h->second), {}, i + 1});
      at.push_back(i);
    }
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::size_t end = k + 1 < at.size() ? at[k + 1] : lines.size();
    std::string body;
    for (std::size_t i = at[k] + 1; i < end; ++i) {
      // Lines are joined with LF and no trailing LF; a heading followed directly by another gets
      // an empty body.
      if (i > at[k] + 1) body += '\n';
      body += lines[i];
    }
    entries[k].body = std::move(body);
  }
  return entries;
}

std::vector<std::reference_wrapper<const ChangelogEntry>> sections_between(const std::vector<ChangelogEntry>& entries,
                                                                          const Semver& low, const Semver& high) {
  std::vector<std::reference_wrapper<const ChangelogEntry>> out;
  for (const auto& e : entries) {
    // The lower bound is exclusive and the upper inclusive. From 1.2.0 to 1.4.1, the sections
    // 1.3.0, 1.4.0 and 1.4.1 count, while 1.2.0 does not.
    if (low < e.version && e.version <= high) out.emplace_back(e);
  }
  // Sorting ascending reverses a newest-first file, and stable_sort keeps duplicate versions in
  // file order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChangelogEntry& a, const ChangelogEntry& b) { return a.version < b.version; });
  return out;
}

std::string current_version() {
  // An empty override is ignored, so the build's own version is used.
  const char* v = std::getenv("ZNA_OVERRIDE_PKG_VERSION");
  if (v != nullptr && *v != '\0') return v;
  return VESK_VERSION;
}

std::optional<std::string> read_sentinel() {
  // Gives none on any read failure (missing file, over the size limit, broken JSON). It also gives
  // none for a non-object, a missing or non-string version, or a version that is not plain X.Y.Z.
  const auto doc = json_file::read(veskery::last_seen_version_path(), SENTINEL_LIMITS);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("version");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  std::string version = it->get<std::string>();
  if (!is_plain_semver(version)) return std::nullopt;
  return version;
}

Status write_sentinel(std::string_view version) {
  return veskery::atomic_write_string(veskery::last_seen_version_path(), sentinel_text(version));
}

std::optional<fs::path> changelog_path() {
  const char* root = std::getenv("CLAUDE_PLUGIN_ROOT");
  // Unlike changelog_path_text, this requires a regular file: a directory or a missing file gives
  // none.
  if (root == nullptr || *root == '\0' || !utf8::is_valid(root)) return std::nullopt;
  fs::path path = fs::path(root) / "CHANGELOG.md";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<std::string> read_changelog() {
  const auto path = changelog_path();
  if (!path) return std::nullopt;
  auto text = veskery::read_file(*path);
  // A file that cannot be read or is not valid UTF-8 counts as absent. version_prompt then falls
  // back to estimate_steps and the unresolved wording.
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

uint64_t estimate_steps(std::string_view old_version, std::string_view new_version) {
  const auto o = parse_semver_tuple(old_version);
  const auto n = parse_semver_tuple(new_version);
  // Returns 1 when either side fails to parse, the new version is not higher, or the major part
  // changed. A minor bump counts minor releases (1.2.5 to 1.4.0 gives 2), and a patch bump counts
  // patches (1.2.3 to 1.2.7 gives 4).
  if (!o || !n || *n <= *o || (*n)[0] != (*o)[0] || (*n)[1] < (*o)[1]) return 1;
  if ((*n)[1] > (*o)[1]) return (*n)[1] - (*o)[1];
  return (*n)[2] - (*o)[2];  // a patch-only upgrade: one step per patch release
}

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date, const std::optional<std::string>& new_date,
                               uint64_t step_count, bool resolved, std::string_view path_text) {
  // Missing dates become empty strings, so the block's date elements are always present; the
  // release suffix appears only when both are non-empty.
  const std::string od = old_date.value_or("");
  const std::string nd = new_date.value_or("");
  const std::string suffix =
      !od.empty() && !nd.empty() ? fmt::format(" (released {} \u2192 released {})", od, nd) : std::string();
  const std::string instructions =
      resolved ? resolved_instructions(question(old_version, new_version, step_count), suffix, old_version,
                                       new_version, path_text)
               : unresolved_instructions(old_version, new_version, path_text);
  // The changelog_path element carries NOT_RESOLVED instead of the path when the changelog was not
  // read, matching the unresolved instructions.
  return fmt::format(
      "<zna-version-changelog>\n  <old>{}</old>\n  <new>{}</new>\n  <old_date>{}</old_date>\n"
      "  <new_date>{}</new_date>\n  <step_count>{}</step_count>\n  <changelog_path>{}</changelog_path>\n"
      "  <instructions>\n{}\n  </instructions>\n</zna-version-changelog>",
      old_version, new_version, od, nd, step_count, resolved ? path_text : "NOT_RESOLVED", instructions);
}

bool is_newer(std::string_view candidate, std::string_view than) {
  const auto c = parse_semver_tuple(candidate);
  const auto t = parse_semver_tuple(than);
  // False when either side does not parse, so a malformed version never counts as an upgrade.
  return c && t && *c > *t;
}

bool version_prompt(std::string_view perch_id) {
  // The override can make this any plain version, including an older one, which then leaves the
  // sentinel unchanged.
  const std::string new_v = current_version();
  // Sessions of several versions may run side by side and stop at the same
  // moment: the comparison, the sentinel's advance and the queueing are one
  // step, so one change is offered once and the record only moves forward.
  const auto lock = file_lock::FileLock::acquire(veskery::last_seen_version_lock_path());
  // Without the lock there is no reminder this time; the sentinel stays put for a later Stop.
  if (!lock) return true;
  const auto old_v = read_sentinel();
  // With no readable record, the running version is recorded without a reminder, so a first run or
  // a damaged sentinel never prompts.
  if (!old_v) {
    (void)write_sentinel(new_v);
    return true;
  }
  // An equal or older running version returns here without writing, so the record never moves
  // back.
  if (!is_newer(new_v, *old_v)) return true;

  uint64_t steps = 0;
  std::optional<std::string> old_date, new_date;
  const auto text = read_changelog();
  if (text) {
    const auto entries = parse_changelog(*text);
    // Both versions parse here because is_newer accepted them, so the value_or defaults are not
    // reached.
    const Semver low = parse_semver_tuple(*old_v).value_or(Semver{});
    const Semver high = parse_semver_tuple(new_v).value_or(Semver{});
    // Sentinel 1.2.0 and running 1.4.1, over headings 1.4.1, 1.4.0, 1.3.0 and 1.2.0, give 3. A
    // changelog without those headings gives 0.
    steps = sections_between(entries, low, high).size();
    // Takes the date of the first heading with exactly that version; a version without a heading
    // leaves its date empty in the block.
    const auto date_of = [&](const Semver& v) -> std::optional<std::string> {
      for (const auto& e : entries) {
        if (e.version == v) return e.date;
      }
      return std::nullopt;
    };
    old_date = date_of(low);
    new_date = date_of(high);
  } else {
    steps = estimate_steps(*old_v, new_v);
  }
  // Advanced before the block is queued: each change is offered once, even
  // when the queueing fails.
  if (!write_sentinel(new_v)) return true;
  const std::string block =
      build_block_reason(*old_v, new_v, old_date, new_date, steps, text.has_value(), changelog_path_text());
  // A Psyche wrapper ends its agent on this shape. The block's texts are fixed
  // but the path is the installation's, so it is checked, not assumed.
  if (envelope::is_init_signoff_envelope(block)) return true;
  // A spool error is printed and treated as no reminder. The sentinel has already moved, so this
  // change is not offered again.
  if (auto queued = spool::spool_message_deferred(perch_id, kSender, block, veskery::veskery_dir()); !queued) {
    std::fputs(fmt::format("version-change: failed to enqueue vesk message: {}\n", queued.error().message).c_str(),
               stderr);
    return true;
  }
  // The only false return: a reminder was queued.
  return false;
}

void remind_on_stop(const hook_input::Parsed& input) {
  // The common case, no newer version, costs one small file read.
  const auto seen = read_sentinel();
  // A missing sentinel does not return here; version_prompt then records the running version. This
  // check is unlocked, and version_prompt repeats it under the lock.
  if (seen && !is_newer(current_version(), *seen)) return;
  const auto session = input.session_id();
  // Without a session id, the perch is looked up through the parent process.
  const auto perch = session ? hook_output::find_perch_by_session(*session) : hook_output::find_perch_by_parent_pid();
  if (!perch) return;  // the sentinel waits for a session that can be told
  (void)version_prompt(*perch);
}

bool is_stop_event(std::string_view event) { return event == "Stop" || event == "StopFailure"; }

int run_version_remind(const VersionRemindArgs& args) {
  // The argument must be plain X.Y.Z. It is then written as given, without the lock or any
  // comparison, so it can set the record lower and make the next Stop offer the change again when
  // the running version is newer.
  if (!is_plain_semver(args.old)) {
    std::fputs(fmt::format("error: {} must match X.Y.Z semver\n", args.old).c_str(), stderr);
    return 1;
  }
  // Exit status 1 comes with the write error on stderr; 0 means the record now holds args.old.
  if (auto written = write_sentinel(args.old); !written) {
    std::fputs(fmt::format("error: write sentinel: {}\n", written.error().message).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace vesk::version_changelog
