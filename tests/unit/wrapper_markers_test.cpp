/*
 * Checks the wrapper's answer handling: parse_markers pulls closed [[TYPE]]…[[/TYPE]] blocks from
 * an answer in order and stays fast on megabyte inputs, marker_body handles an EVENT envelope, the
 * bundled instructions use the parsed syntax, and new_session_uuid gives differing version-4 ids.
 */
#include "live/wrapper/claude.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "common/id_validate.hpp"
#include "live/wrapper/psyche_md.hpp"

namespace vesk::wrapper::claude {
namespace {

TEST(WrapperMarkers, ParsesClosedMarkersInOrder) {
  struct Case {
    std::string response;
    std::vector<Marker> want;
  };
  // An opening without its matching closing yields nothing, and an outer block keeps any inner
  // markers as raw text. Only the last two brackets of a run open or close a tag, names with
  // spaces or no name are rejected, and newlines around a body are trimmed, a CR too.
  const Case cases[] = {
      {"no markers here", {}},
      {"[[REPLY]]\nhello\n[[/REPLY]]", {{"REPLY", "hello"}}},
      {"a [[NOTIFY]]one[[/NOTIFY]] b [[REPLY]]two[[/REPLY]] [[REPLY]]three[[/REPLY]]",
       {{"NOTIFY", "one"}, {"REPLY", "two"}, {"REPLY", "three"}}},
      {"[[odd]]x[[/odd]]", {{"odd", "x"}}},
      {"[[REPLY]]never closed", {}},
      {"[[REPLY]]unclosed [[NOTIFY]]inner[[/NOTIFY]]", {{"NOTIFY", "inner"}}},
      {"[[NOTIFY]]a [[REPLY]]b[[/REPLY]] c[[/NOTIFY]]", {{"NOTIFY", "a [[REPLY]]b[[/REPLY]] c"}}},
      {"[[REPLY]]a[[/NOTIFY]]", {}},
      {"[[REPLY]][[/REPLY]]", {{"REPLY", ""}}},
      {"[[ REPLY ]]x[[/ REPLY ]] [[a b]]y[[/a b]] [[]]z[[/]]", {}},
      {"[[REPLY]]multi\nline\r\n[[/REPLY]]", {{"REPLY", "multi\nline"}}},
      {"[[[REPLY]]hi[[/REPLY]]", {{"REPLY", "hi"}}},
      {"[[[[NOTIFY]]a[[[/NOTIFY]]", {{"NOTIFY", "a["}}},
      {"[[[/REPLY]] [[[[[REPLY]]x]][[/REPLY]]]", {{"REPLY", "x]]"}}},
      {"[[A]][[B]]b[[/B]][[/A]]", {{"A", "[[B]]b[[/B]]"}}},
      {"[[A]]1[[/A]][[A]]2[[/A]]", {{"A", "1"}, {"A", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_markers(c.response), c.want) << c.response;
}

// An answer is outside input: whatever it holds, parsing it grows with its
// length only (a quadratic parser took 9 s for 200 KB of unclosed tags, so
// minutes for these; the bound leaves room for a loaded machine).
TEST(WrapperMarkers, ParsingTimeGrowsWithTheLengthOnly) {
  // Four inputs of about 1 MiB each: one type opened over and over, ever new types opened,
  // closings with no opening each followed by an opening, and bare brackets.
  std::string unclosed;
  while (unclosed.size() < 1024 * 1024) unclosed += "[[A]]";
  std::string distinct_types;
  for (int i = 0; distinct_types.size() < 1024 * 1024; ++i) distinct_types += "[[T" + std::to_string(i) + "]]";
  std::string closings;
  for (int i = 0; closings.size() < 1024 * 1024; ++i) closings += "[[/T" + std::to_string(i) + "]][[A]]";
  std::string brackets(1024 * 1024, '[');
  for (std::string* text : {&unclosed, &distinct_types, &closings, &brackets}) {
    const auto start = std::chrono::steady_clock::now();
    // The closed REPLY after the noise must still be found whole, so the noise cannot be skipped
    // by giving up early.
    const auto markers = parse_markers(*text + "[[REPLY]]end[[/REPLY]]");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].content, "end");
    EXPECT_LT(took, std::chrono::seconds(10)) << text->substr(0, 20);
  }
}

TEST(WrapperMarkers, EnvelopeContentIsDeliveredAsAMessage) {
  // A body that begins with an EVENT envelope comes back with one leading space; text that only
  // contains one is unchanged.
  EXPECT_EQ(marker_body("<EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>"),
            " <EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>");
  EXPECT_EQ(marker_body("plain <EVENT answer"), "plain <EVENT answer");
}

TEST(WrapperMarkers, InstructionsTeachTheParsedSyntax) {
  auto markers = parse_markers(std::string(wrapper::psyche_md::PSYCHE_MD));
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].type, "REPLY");
  EXPECT_EQ(markers[1].type, "NOTIFY");
  EXPECT_NE(wrapper::psyche_md::PSYCHE_MD.find("[PASSIVE_CONTEXT kind="), std::string_view::npos);
}

TEST(WrapperMarkers, SessionIdsAreFreshV4Uuids) {
  const std::string a = new_session_uuid();
  EXPECT_TRUE(id_validate::is_uuid_shape(a));
  // In the 8-4-4-4-12 layout, index 14 holds the version digit and index 19 the variant digit,
  // which RFC 4122 limits to 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, new_session_uuid());
}

}  // namespace
}  // namespace vesk::wrapper::claude
