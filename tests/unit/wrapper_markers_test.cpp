#include "live/wrapper/claude.hpp"

#include <gtest/gtest.h>

#include "common/id_validate.hpp"
#include "live/wrapper/psyche_md.hpp"

namespace vesk::wrapper::claude {
namespace {

TEST(WrapperMarkers, ParsesClosedMarkersInOrder) {
  struct Case {
    std::string response;
    std::vector<Marker> want;
  };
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
  };
  for (const auto& c : cases) EXPECT_EQ(parse_markers(c.response), c.want) << c.response;
}

TEST(WrapperMarkers, EnvelopeContentIsDeliveredAsAMessage) {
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
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, new_session_uuid());
}

}  // namespace
}  // namespace vesk::wrapper::claude
