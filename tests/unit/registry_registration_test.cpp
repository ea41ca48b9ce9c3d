#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "road/registry.hpp"
#include "support/temp_dir.hpp"

namespace vesk::registry {
namespace {

SocketAddress loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return *SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// The sender reads address and pid in one go; it must agree with the two
// single lookups, including a pid that is out of range.
TEST(RegistryRegistration, ReadsAddressAndPidTogether) {
  test::TempDir dir;
  EXPECT_FALSE(lookup_registration("nobody", dir.path()));

  ASSERT_TRUE(register_address("tosk", loopback(50000), dir.path()).ok());
  auto row = lookup_registration("tosk", dir.path());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:50000");
  EXPECT_EQ(row->pid, lookup_pid("tosk", dir.path()));
  EXPECT_EQ(row->pid, static_cast<uint32_t>(::getpid()));

  auto conn = open(dir.path());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->exec("UPDATE agents SET pid = -1 WHERE id = 'tosk'").ok());
  row = lookup_registration("tosk", dir.path());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:50000");
  EXPECT_FALSE(row->pid);
}

}  // namespace
}  // namespace vesk::registry
