// A damaged registry row (its pid outside 1..INT32_MAX) is removed only while
// it is still that row: a listener that registered since keeps its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/veskery.hpp"
#include "road/registry.hpp"
#include "support/scoped_home.hpp"

namespace vesk::registry {
namespace {

TEST(RegistryDamagedRow, RemovedOnlyWhileStillDamagedAtTheSameAddress) {
  test::ScopedHome home;
  const fs::path dir = veskery::veskery_dir();
  const auto set_pid = [&](const std::string& value) {
    auto conn = open(dir);
    ASSERT_TRUE(conn.ok());
    const std::string sql = "UPDATE agents SET pid = " + value + " WHERE id = 'a'";
    ASSERT_TRUE(conn->exec(sql.c_str()).ok());
  };
  ASSERT_TRUE(register_address("a", *parse_socket_address("127.0.0.1:40000"), dir).ok());

  auto removed = unregister_if_damaged("a", "127.0.0.1:40000", dir);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed) << "a row with a valid pid is no damaged row";

  for (const std::string damaged : {"0", "-1", "4294967295", "'x'", "1.5"}) {
    ASSERT_TRUE(register_address("a", *parse_socket_address("127.0.0.1:40000"), dir).ok());
    set_pid(damaged);
    removed = unregister_if_damaged("a", "127.0.0.1:40001", dir);
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(*removed) << damaged << ": another address is another listener";
    removed = unregister_if_damaged("a", "127.0.0.1:40000", dir);
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed) << damaged;
    EXPECT_FALSE(lookup_address("a", dir));
  }
}

}  // namespace
}  // namespace vesk::registry
