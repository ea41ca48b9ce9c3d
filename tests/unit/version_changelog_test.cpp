/*
 * Checks the version-change reminder from parsing to queuing. It covers reading plain X.Y.Z
 * versions, release H2 headings and whole changelogs into entries, picking the entries between two
 * versions, the exact reminder text, and estimating how many versions were crossed. It also covers
 * the hook that compares the running version with a sentinel file in the home and queues a
 * deferred reminder in the spool. The VersionPrompt fixture isolates the home, a plugin root
 * directory and the environment, so each test sets the sentinel text, the changelog file and the
 * running version itself. StateTable drives the prompt through first run, equal, upgrade and
 * downgrade states and checks the return value, the sentinel afterwards and the queued row.
 */
#include "hooks/version_changelog.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/veskery.hpp"
#include "road/spool.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace vesk::version_changelog {
namespace {

using test::read_text_file;
using test::write_text_file;

TEST(PlainSemver, Table) {
  // is_plain_semver wants exactly three dot-separated runs of digits with nothing before, between
  // or after them. Leading zeros are allowed, so "01.2.3" passes. A sign, a suffix, white space,
  // an empty part or a fourth part all fail.
  const std::pair<const char*, bool> cases[] = {
      {"1.10.10", true}, {"0.0.0", true},      {"999.999.999", true}, {"01.2.3", true},
      {"", false},       {"1.10", false},      {"1.10.10.10", false}, {"1.10.x", false},
      {"1.10.10-rc1", false}, {"abc.def.ghi", false}, {" 1.10.10", false}, {"1.10.10 ", false},
      {"+1.2.3", false}, {"1..3", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_plain_semver(text), want) << text;
  EXPECT_EQ(parse_semver_tuple("1.10.10"), (Semver{1, 10, 10}));
  EXPECT_EQ(parse_semver_tuple("0.0.0"), (Semver{0, 0, 0}));
  // Each part must fit in 32 bits: 4294967295 is the largest accepted, and 4294967296 gives
  // nullopt rather than a wrapped value.
  EXPECT_EQ(parse_semver_tuple("4294967295.0.1"), (Semver{4294967295u, 0, 1}));
  EXPECT_EQ(parse_semver_tuple("4294967296.0.1"), std::nullopt);
  EXPECT_EQ(parse_semver_tuple("1.10"), std::nullopt);
  EXPECT_EQ(parse_semver_tuple("1.10.10-rc1"), std::nullopt);
}

// parse_h2 accepts only "## [X.Y.Z] - " followed by a date of the four-two-two digit shape,
// checked by shape alone, so an impossible month still parses. One leading BOM is stripped but a
// second makes the line fail. Trailing white space, including the multi-byte kinds in the table,
// is trimmed, yet the zero-width case shows that not every trailing character counts as space. Any
// other text after the date, a doubled space, spaces inside the brackets or a heading of another
// level gives nullopt.
TEST(ParseH2, AcceptsOnlyTheReleaseHeading) {
  using H = std::optional<std::pair<Semver, std::string>>;
  const std::pair<std::string, H> cases[] = {
      {"## [1.10.10] - 2026-05-16", H({{1, 10, 10}, "2026-05-16"})},
      {"## [0.9.3] - 2025-12-01", H({{0, 9, 3}, "2025-12-01"})},
      {"\xEF\xBB\xBF## [1.10.10] - 2026-05-16", H({{1, 10, 10}, "2026-05-16"})},
      {"## [1.10.10] - 2026-05-16   ", H({{1, 10, 10}, "2026-05-16"})},
      {"## [1.10.10] - 2026-05-16\t\r", H({{1, 10, 10}, "2026-05-16"})},
      {"## [1.10.10] - 2026-05-16\xC2\xA0\xE3\x80\x80\xE2\x80\xAF", H({{1, 10, 10}, "2026-05-16"})},
      {"## [1.2.3] - 2026-13-99", H({{1, 2, 3}, "2026-13-99"})},
      {"\xEF\xBB\xBF\xEF\xBB\xBF## [1.10.10] - 2026-05-16", std::nullopt},
      {"## [1.10.10] - 2026-05-16\xE2\x80\x8B", std::nullopt},  // zero-width space is no white space
      {"# [1.10.10] - 2026-05-16", std::nullopt},
      {"### [1.10.10] - 2026-05-16", std::nullopt},
      {" ## [1.10.10] - 2026-05-16", std::nullopt},
      {"## [1.10.10]", std::nullopt},
      {"## ", std::nullopt},
      {"## [1.10.10] - 2026/05/16", std::nullopt},
      {"## [Unreleased]", std::nullopt},
      {"## [1.10.10] - 2026-05-16 (yanked)", std::nullopt},
      {"[1.10.10]: https://example.com/compare/v1.10.9...v1.10.10", std::nullopt},
      {"## [1.10.10-rc1] - 2026-05-16", std::nullopt},
      {"## [1.10] - 2026-05-16", std::nullopt},
      {"## [1] - 2026-05-16", std::nullopt},
      {"## [ 1.10.10 ] - 2026-05-16", std::nullopt},
      {"## [1.10.10]  - 2026-05-16", std::nullopt},
      {"## [1.10.10] - 2026-05-1", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parse_h2(line), want) << line;
}

// Projects entries to their versions so a whole parse, including its order, is compared in one
// assertion.
std::vector<Semver> versions(const std::vector<ChangelogEntry>& entries) {
  std::vector<Semver> out;
  for (const auto& e : entries) out.push_back(e.version);
  return out;
}

TEST(ParseChangelog, SplitsBodiesBetweenHeadings) {
  const auto entries = parse_changelog(
      "# Changelog\n\n## [1.10.10] - 2026-05-16\n\n- Entry 10\n\n## [1.10.9] - 2026-05-15\n\n- Entry 9\n\n"
      "## [1.10.5] - 2026-05-11\n\n- Entry 5\n");
  ASSERT_EQ(versions(entries), (std::vector<Semver>{{1, 10, 10}, {1, 10, 9}, {1, 10, 5}}));
  EXPECT_EQ(entries[0].body, "\n- Entry 10\n");
  EXPECT_EQ(entries[1].body, "\n- Entry 9\n");
  EXPECT_EQ(entries[2].body, "\n- Entry 5");
  EXPECT_EQ(entries[0].heading_line, 3u);
  EXPECT_EQ(entries[0].date, "2026-05-16");
}

// The BOM is cut from the first line and CRLF becomes LF. Lookalikes that parse_h2 rejects ("##
// [Unreleased]", "### Sub", a link reference) stay in the body of the release above them. Two
// adjacent headings leave the first with an empty body. Text with no release heading, or no text
// at all, gives no entries.
TEST(ParseChangelog, KeepsLookalikesInTheBodyAndCutsBomAndCrlf) {
  const auto entries = parse_changelog(
      "\xEF\xBB\xBF## [1.0.0] - 2026-01-01\r\n\r\n- Bullet one\r\n- Bullet two\r\n## [Unreleased]\r\n### Sub\r\n"
      "[1.0.0]: link\r\n## [0.9.0] - 2025-12-01\r\n## [0.8.0] - 2025-11-01\r\nlast\rline");
  ASSERT_EQ(versions(entries), (std::vector<Semver>{{1, 0, 0}, {0, 9, 0}, {0, 8, 0}}));
  EXPECT_EQ(entries[0].heading_line, 1u);
  EXPECT_EQ(entries[0].body, "\n- Bullet one\n- Bullet two\n## [Unreleased]\n### Sub\n[1.0.0]: link");
  EXPECT_EQ(entries[1].body, "");
  EXPECT_EQ(entries[2].body, "last\rline");  // a lone CR stays
  EXPECT_TRUE(parse_changelog("").empty());
  EXPECT_TRUE(parse_changelog("# Changelog\n\nnothing yet\n").empty());
}

TEST(SectionsBetween, LowExcludedHighIncludedOldestFirstInEitherFileOrder) {
  const std::string newest_first =
      "## [1.10.8] - 2026-05-14\n## [1.10.7] - 2026-05-13\n## [1.10.6] - 2026-05-12\n## [1.10.5] - 2026-05-11\n";
  const std::string oldest_first =
      "## [1.10.5] - 2026-05-11\n## [1.10.6] - 2026-05-12\n## [1.10.7] - 2026-05-13\n## [1.10.8] - 2026-05-14\n";
  for (const auto& text : {newest_first, oldest_first}) {
    const auto entries = parse_changelog(text);
    const auto got = sections_between(entries, {1, 10, 5}, {1, 10, 7});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].get().version, (Semver{1, 10, 6}));
    EXPECT_EQ(got[1].get().version, (Semver{1, 10, 7}));
    EXPECT_EQ(got[0].get().date, "2026-05-12");
  }
  // Equal versions keep their file order.
  const auto dup = parse_changelog("## [1.0.1] - 2026-01-02\n## [1.0.1] - 2026-01-01\n");
  const auto got = sections_between(dup, {1, 0, 0}, {1, 0, 1});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].get().date, "2026-01-02");
}

// The exact reminder for a readable changelog: tag fields first, then instructions that repeat the
// path and the range old < version <= new. Both dates are present, so the question line carries
// the released-date suffix. Any wording change in build_block_reason must be copied here.
const char* const kResolvedBlock =
    "<zna-version-changelog>\n"
    "  <old>1.10.9</old>\n"
    "  <new>1.10.10</new>\n"
    "  <old_date>2026-05-15</old_date>\n"
    "  <new_date>2026-05-16</new_date>\n"
    "  <step_count>1</step_count>\n"
    "  <changelog_path>/opt/zna/1.10.10/CHANGELOG.md</changelog_path>\n"
    "  <instructions>\n"
    "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this ZNA plugin update.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line that names the version transition (and "
    "dates if both <old_date> and <new_date> are non-empty), e.g. \"ZNA plugin updated v1.10.9 \xE2\x86\x92 "
    "v1.10.10. Print changelog?\" (released 2026-05-15 \xE2\x86\x92 released 2026-05-16).\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \xE2\x80\x94 On selection: read /opt/zna/1.10.10/CHANGELOG.md and print every H2 "
    "section where 1.10.9 < version <= 1.10.10, verbatim markdown (preserve the original H2 lines, bullet "
    "structure, and any H3 subsections). Render in the order they appear in the file (newest first). Do not "
    "summarize, do not paraphrase.\n"
    "\n"
    "  2. \"Yes, highlights only\" \xE2\x80\x94 On selection: read /opt/zna/1.10.10/CHANGELOG.md and synthesize 2-5 "
    "highlight bullets across the H2 sections where 1.10.9 < version <= 1.10.10. Pick 2-5 most impactful feature "
    "adds and fixes across the range. Prefer items that change user-facing behavior. Skip purely-internal "
    "refactors and test-only changes. Append exactly this pointer at the end: \"See "
    "/opt/zna/1.10.10/CHANGELOG.md for full detail.\"\n"
    "\n"
    "  3. \"Skip\" \xE2\x80\x94 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and continue "
    "with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases "
    "(later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "When the question text mentions multiple versions (step_count > 1), the multi-version skip rendering "
    "applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the endpoints).\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before this prompt.\n"
    "  </instructions>\n"
    "</zna-version-changelog>";

// The exact reminder when the changelog was not readable: empty date tags, NOT_RESOLVED as the
// path tag, and instructions that name the path only to forbid reading it. The multi-version
// paragraph of the resolved text is absent here.
const char* const kUnresolvedBlock =
    "<zna-version-changelog>\n"
    "  <old>1.10.9</old>\n"
    "  <new>1.10.10</new>\n"
    "  <old_date></old_date>\n"
    "  <new_date></new_date>\n"
    "  <step_count>1</step_count>\n"
    "  <changelog_path>NOT_RESOLVED</changelog_path>\n"
    "  <instructions>\n"
    "Render an AskUserQuestion to confirm whether the user wants to acknowledge the ZNA plugin update.\n"
    "\n"
    "The detailed changelog is NOT available right now \xE2\x80\x94 /opt/zna/1.10.10/CHANGELOG.md was not readable "
    "at hook time. Do NOT attempt to read the file; you have only the metadata in the block payload.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line such as: \"ZNA plugin updated v1.10.9 "
    "\xE2\x86\x92 v1.10.10. Detailed changelog not available right now.\"\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \xE2\x80\x94 On selection: respond briefly that the changelog file is not available "
    "right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., on GitHub). Do NOT attempt "
    "to fetch /opt/zna/1.10.10/CHANGELOG.md.\n"
    "\n"
    "  2. \"Yes, highlights only\" \xE2\x80\x94 On selection: respond briefly that the changelog file is not "
    "available right now and you cannot summarize. Suggest the user check the repository's CHANGELOG.md "
    "directly. Do NOT attempt to fetch /opt/zna/1.10.10/CHANGELOG.md.\n"
    "\n"
    "  3. \"Skip\" \xE2\x80\x94 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and continue "
    "with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases "
    "(later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before this prompt.\n"
    "  </instructions>\n"
    "</zna-version-changelog>";

TEST(ReminderBlock, ResolvedTextIsExact) {
  // Arguments in order: old version, new version, old date, new date, step count, whether the
  // changelog resolved, and its path.
  EXPECT_EQ(build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true,
                               "/opt/zna/1.10.10/CHANGELOG.md"),
            kResolvedBlock);
}

TEST(ReminderBlock, UnresolvedTextIsExact) {
  EXPECT_EQ(build_block_reason("1.10.9", "1.10.10", std::nullopt, std::nullopt, 1, false,
                               "/opt/zna/1.10.10/CHANGELOG.md"),
            kUnresolvedBlock);
}

TEST(ReminderBlock, QuestionCountsVersionsAndSuffixNeedsBothDates) {
  // With a step count of 5 the question says "(5 versions)". The new date is an empty string, so
  // it is written as an empty tag like nullopt, and the date suffix is left out: the question ends
  // right after the closing quote.
  const auto five = build_block_reason("1.10.5", "1.10.10", "2026-05-11", "", 5, true, "/c.md");
  EXPECT_NE(five.find("<step_count>5</step_count>"), std::string::npos);
  EXPECT_NE(five.find("v1.10.10 (5 versions). Print changelog?\"."), std::string::npos);
  EXPECT_NE(five.find("<new_date></new_date>"), std::string::npos);
  // A count of 0 is still printed, and an old version above the new one is not rejected by this
  // function.
  const auto zero = build_block_reason("1.10.10", "1.10.9", std::nullopt, std::nullopt, 0, true, "/c.md");
  EXPECT_NE(zero.find("(0 versions)"), std::string::npos);
  // No unfilled placeholder and no unexpanded plugin-root variable may remain in either text.
  for (const auto& b : {five, zero}) {
    EXPECT_EQ(b.find("{}"), std::string::npos);
    EXPECT_EQ(b.find("$CLAUDE_PLUGIN_ROOT"), std::string::npos);
  }
}

TEST(EstimateSteps, Table) {
  struct Case {
    const char *old_v, *new_v;
    uint64_t want;
  };
  // The table shows what estimate_steps returns. A patch-only rise counts patch steps (9 to 12
  // gives 3). A minor rise counts minor steps and ignores the patches (10 to 12 gives 2). A major
  // change, a fall, equality or an unparsable side each give 1.
  const Case cases[] = {
      {"1.10.9", "1.12.0", 2}, {"1.10.9", "1.10.12", 3}, {"1.10.9", "1.10.10", 1}, {"1.10.9", "2.0.0", 1},
      {"1.10.9", "1.9.0", 1},  {"1.10.9", "1.10.9", 1},  {"x", "1.0.0", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_steps(c.old_v, c.new_v), c.want) << c.old_v << " " << c.new_v;
}

// A home with one perch, a plugin root, and a running version chosen by the
// override.
class VersionPrompt : public testing::Test {
 protected:
  // The plugin root points at a fresh temp directory, and any inherited override is removed so
  // current_version falls back to the built version until a test calls running.
  VersionPrompt() {
    env_.set("CLAUDE_PLUGIN_ROOT", plugin_.path().string());
    env_.unset("ZNA_OVERRIDE_PKG_VERSION");
  }
  void running(const std::string& v) { env_.set("ZNA_OVERRIDE_PKG_VERSION", v); }
  void changelog(const std::string& text) { write_text_file(plugin_.path() / "CHANGELOG.md", text); }
  // The sentinel sits directly under the home path, named last-seen-version.json.
  std::string sentinel() const { return read_text_file(home_.path() / "last-seen-version.json"); }

  test::ScopedHome home_;
  test::TempDir plugin_;
  test::ScopedEnv env_;
};

// Two releases, newest first, so an upgrade from 1.10.9 to 1.10.10 finds both dates.
constexpr const char* kTwoReleases = "# Changelog\n\n## [1.10.10] - 2026-05-16\n\n- New\n\n## [1.10.9] - 2026-05-15\n\n- Old\n";

TEST_F(VersionPrompt, StateTable) {
  struct Case {
    const char* name;
    std::optional<std::string> sentinel_before;  // raw file text
    std::string running;
    bool with_changelog;
    bool queued;
    std::string sentinel_after;
    std::vector<std::string> block_holds;
  };
  const std::vector<Case> cases = {
      {"first run", std::nullopt, "1.10.11", true, false, R"({"version":"1.10.11"})", {}},
      {"unreadable sentinel counts as first run", "not json", "1.10.11", true, false, R"({"version":"1.10.11"})", {}},
      {"equal", R"({"version":"1.10.11"})", "1.10.11", true, false, R"({"version":"1.10.11"})", {}},
      {"upgrade with changelog", R"({"version":"1.10.9"})", "1.10.10", true, true, R"({"version":"1.10.10"})",
       {"<old_date>2026-05-15</old_date>", "<new_date>2026-05-16</new_date>", "<step_count>1</step_count>",
        "Pick 2-5 most impactful"}},
      {"upgrade without changelog", R"({"version":"1.10.9"})", "1.10.12", false, true, R"({"version":"1.10.12"})",
       {"<changelog_path>NOT_RESOLVED</changelog_path>", "<step_count>3</step_count>", "Do NOT attempt to read"}},
      // A session of an older version beside a newer one: no change, and the
      // record never moves back.
      {"older running version with changelog", R"({"version":"1.10.10"})", "1.10.9", true, false,
       R"({"version":"1.10.10"})", {}},
      {"older running version without changelog", R"({"version":"1.10.10"})", "1.10.9", false, false,
       R"({"version":"1.10.10"})", {}},
      {"older by its minor number only", R"({"version":"1.10.0"})", "1.9.99", true, false, R"({"version":"1.10.0"})",
       {}},
      {"running version not plain", R"({"version":"1.10.9"})", "1.10.10-dev", true, false, R"({"version":"1.10.9"})",
       {}},
  };
  // Each case gets its own ScopedHome inside the fixture's, so the sentinel and spool start empty.
  // The changelog is removed and rewritten per case because plugin_ is shared. The sentinel moves
  // up to the running version on first run, on unreadable text and on upgrade, but stays put when
  // the running version is older or not plain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedHome home;
    const fs::path sentinel_path = home.path() / "last-seen-version.json";
    if (c.sentinel_before) write_text_file(sentinel_path, *c.sentinel_before);
    fs::remove(plugin_.path() / "CHANGELOG.md");
    if (c.with_changelog) changelog(kTwoReleases);
    running(c.running);
    // version_prompt returns true exactly when nothing was queued.
    EXPECT_EQ(version_prompt("tosk"), !c.queued);
    EXPECT_EQ(read_text_file(sentinel_path), c.sentinel_after);
    auto queued = spool::peek_all("tosk", veskery::veskery_dir());
    const auto list = queued ? *queued : std::vector<spool::SpoolRow>{};
    ASSERT_EQ(list.size(), c.queued ? 1u : 0u);
    if (!c.queued) continue;
    EXPECT_EQ(list[0].from_id, "version-change");
    // The row shows in peek_all but not in pending_count_non_deferred, which is what marks it as
    // deferred.
    EXPECT_EQ(*spool::pending_count_non_deferred("tosk", veskery::veskery_dir()), 0) << "queued as deferred";
    for (const auto& want : c.block_holds) EXPECT_NE(list[0].body.find(want), std::string::npos) << want;
    // No temporary sibling of the sentinel may remain after the write.
    EXPECT_FALSE(fs::exists(home.path() / "last-seen-version.json.tmp"));
  }
}

TEST_F(VersionPrompt, ABlockShapedLikeASignoffIsNeverQueued) {
  // The plugin root's path goes into the block text. A directory named like the start of a
  // sign-off event makes the block look like one, so nothing is queued, yet the prompt still
  // returns true.
  const fs::path root = plugin_.path() / "<EVENT type=\"init_signoff\"";
  fs::create_directories(root);
  env_.set("CLAUDE_PLUGIN_ROOT", root.string());
  write_text_file(home_.path() / "last-seen-version.json", R"({"version":"1.10.9"})");
  running("1.10.10");
  EXPECT_TRUE(version_prompt("tosk"));
  auto rows = spool::peek_all("tosk", veskery::veskery_dir());
  EXPECT_TRUE(!rows || rows->empty());
}

TEST_F(VersionPrompt, SentinelReadForms) {
  // read_sentinel wants a JSON object with a string "version" that is plain semver. Other keys and
  // surrounding white space are ignored. Non-JSON, a missing key, a number, an array or a
  // non-plain version give nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"not json", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"({"version":"1.10"})", std::nullopt},
      {R"({"version":110})", std::nullopt},
      {R"(["1.10.10"])", std::nullopt},
      {R"({"version":"1.10.10"})", "1.10.10"},
      {" { \"extra\": 1, \"version\": \"0.0.1\" }\n", "0.0.1"},
  };
  for (const auto& [text, want] : cases) {
    write_text_file(home_.path() / "last-seen-version.json", text);
    EXPECT_EQ(read_sentinel(), want) << text;
  }
}

TEST_F(VersionPrompt, SentinelIsWrittenAsJsonEvenForAQuote) {
  // The quote is JSON-escaped, so the file stays valid JSON, yet reading it back gives nullopt
  // because the value is not plain semver.
  ASSERT_TRUE(write_sentinel("1.2.\"3"));
  EXPECT_EQ(sentinel(), R"({"version":"1.2.\"3"})");
  EXPECT_EQ(read_sentinel(), std::nullopt);
}

TEST_F(VersionPrompt, CurrentVersionOverride) {
  EXPECT_EQ(current_version(), VESK_VERSION);
  running("1.99.99");
  EXPECT_EQ(current_version(), "1.99.99");
  // An empty override counts as unset and falls back to VESK_VERSION.
  running("");
  EXPECT_EQ(current_version(), VESK_VERSION);
}

TEST_F(VersionPrompt, ChangelogThatIsADirectoryOrNotUtf8IsUnreadable) {
  // A directory named CHANGELOG.md does not resolve as a path. A file holding the byte 0xFF, which
  // is not valid UTF-8, resolves but reads as nullopt.
  fs::create_directories(plugin_.path() / "CHANGELOG.md");
  EXPECT_EQ(changelog_path(), std::nullopt);
  fs::remove(plugin_.path() / "CHANGELOG.md");
  changelog("## [1.0.0] - 2026-01-01\n\xFF\n");
  EXPECT_EQ(read_changelog(), std::nullopt);
}

TEST_F(VersionPrompt, StopRoadWaitsForAPerchAndCostsNothingWhenEqual) {
  running("1.10.10");
  write_text_file(home_.path() / "last-seen-version.json", R"({"version":"1.10.9"})");
  // No perch belongs to this session: the sentinel is not advanced.
  remind_on_stop(hook_input::Parsed(R"({"session_id":"s-1","hook_event_name":"Stop"})"));
  EXPECT_EQ(sentinel(), R"({"version":"1.10.9"})");
}

TEST_F(VersionPrompt, VersionRemindRollsBack) {
  testing::internal::CaptureStderr();
  // A non-semver argument returns 1, prints exactly this error line and creates no sentinel. A
  // valid one is written as given, even though it is lower than the running version.
  EXPECT_EQ(run_version_remind({"not-a-version"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: not-a-version must match X.Y.Z semver\n");
  EXPECT_FALSE(fs::exists(home_.path() / "last-seen-version.json"));
  EXPECT_EQ(run_version_remind({"1.10.9"}), 0);
  EXPECT_EQ(read_sentinel(), "1.10.9");
}

}  // namespace
}  // namespace vesk::version_changelog
