// A spool whose `parts` table a damaged or planted file holds in another
// shape: the hooks hand a message too large for one hook out over successive
// hooks all the same, each part once and in order. With a table of other
// columns, every hook's read failed on it and the hooks said nothing at all.
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/sqlite.hpp"
#include "e2e/handout_fixture.hpp"
#include "road/envelope.hpp"
#include "road/spool.hpp"
#include "support/handout_blocks.hpp"

namespace vesk {
namespace {

struct Damage {
  const char* what;
  const char* sql;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.what; }

class HookDamagedParts : public test::HookHandout, public testing::WithParamInterface<Damage> {};

TEST_P(HookDamagedParts, ASplitMessageGoesOutEachPartOnceInOrder) {
  std::string body;
  for (int i = 0; body.size() < 25000; ++i) body += fmt::format("[{:05}] the quick brown fox & the lazy dog\n", i);
  ASSERT_TRUE(spool::spool_message("me", "bob", body, veskery()).ok());
  {
    auto conn = sqlite::Connection::open(veskery() / "me" / "spool.db");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec(GetParam().sql).ok());
  }
  test::BlockReader reader;
  prompt_id_ = "7c1e2d3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
  reader.add(prompt());
  for (int call = 0; call < 10 && reader.lines().empty(); ++call) reader.add(tool_call());
  ASSERT_FALSE(reader.parts().empty()) << "the hooks handed nothing out";
  const std::string of = reader.parts().front().substr(reader.parts().front().find('/') + 1);
  std::vector<std::string> in_order;
  for (size_t n = 1; n <= reader.parts().size(); ++n) in_order.push_back(fmt::format("{}/{}", n, of));
  EXPECT_EQ(reader.parts(), in_order);
  ASSERT_EQ(reader.lines().size(), 1u);
  EXPECT_TRUE(reader.lines()[0] == envelope::render_event_line("me", protocol::stored_message("bob", body)))
      << "each byte once";
  EXPECT_EQ(tool_call().find("from=\"bob\""), std::string::npos) << "nothing of it again";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HookDamagedParts,
    testing::Values(Damage{"Gone", "DROP TABLE parts"},
                    Damage{"AView", "DROP TABLE parts; CREATE VIEW parts AS SELECT id, '' AS tag FROM messages"},
                    Damage{"OtherColumns", "DROP TABLE parts; CREATE TABLE parts (id INTEGER, note TEXT NOT NULL)"},
                    // Planted: no tag (so it stands for every part before its
                    // next) and 2^40 parts; counted through, every hook ran to
                    // its timeout.
                    Damage{"AHugeNextPart",
                           "INSERT INTO parts (id, tag, session, next_part, of_parts, body_at, raw, kept) VALUES (1, "
                           "'', '3f6d2852-9815-4dff-8196-83877115d73f', 1099511627776, 1099511627776, 1, 0, 1)"}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vesk
