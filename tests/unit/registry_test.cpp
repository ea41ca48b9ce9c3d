/*
 * Tests the per-directory agent registry, a `.registry` file in the veskery directory that holds
 * one row per id with an address, the registering pid and a start time. Each test gets a fresh
 * home from ScopedHome, so every case starts with no registry file, and the first operation of any
 * kind creates it. Lookups, registrations, unregisters and list_rows all read and write that one
 * file. The fixture's exec writes raw SQL through open() to plant rows, such as out-of-range pids,
 * that register_address does not produce. The last test checks parse_socket_address, is_loopback
 * and to_string on their own.
 */
#include "road/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/veskery.hpp"
#include "support/scoped_home.hpp"

namespace vesk::registry {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  // Members are constructed in declaration order, so home exists before dir is computed from
  // veskery_dir().
  test::ScopedHome home;
  fs::path dir = veskery::veskery_dir();
  // register_address records the calling process's pid, so lookups in these tests expect this
  // value.
  const uint32_t self_pid = static_cast<uint32_t>(::getpid());

  // Throws instead of using ASSERT_*, because those macros return void and cannot be used in a
  // function that returns a value.
  static SocketAddress addr(std::string_view text) {
    auto a = parse_socket_address(text);
    if (!a) throw std::runtime_error("bad test address");
    return *a;
  }

  // Opens a new connection for each statement. An ASSERT failing here ends only this helper, not
  // the calling test.
  void exec(const std::string& sql) {
    auto conn = open(dir);
    ASSERT_TRUE(conn.ok());
    auto st = conn->exec(sql.c_str());
    ASSERT_TRUE(st.ok()) << st.error().message;
  }
};

TEST_F(RegistryTest, RegisterLookupReplaceUnregister) {
  // An empty registry reads as none for both lookups, yet the read still creates the file.
  EXPECT_FALSE(lookup_address("a", dir));
  EXPECT_FALSE(lookup_pid("a", dir));
  EXPECT_TRUE(fs::exists(dir / ".registry")) << "the first operation creates the file";

  ASSERT_TRUE(register_address("a", addr("127.0.0.1:50000"), dir).ok());
  EXPECT_EQ(lookup_address("a", dir), "127.0.0.1:50000");
  EXPECT_EQ(lookup_pid("a", dir), self_pid);

  // Registering an id that is already present replaces its row. list_rows then shows one row with
  // the new address.
  ASSERT_TRUE(register_address("a", addr("[::1]:50001"), dir).ok());
  auto rows = list_rows(dir);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].address, "[::1]:50001");
  EXPECT_EQ((*rows)[0].pid, self_pid);
  EXPECT_FALSE((*rows)[0].started.empty());

  ASSERT_TRUE(unregister("a", dir).ok());
  // Removing an id that has no row still reports success.
  ASSERT_TRUE(unregister("a", dir).ok()) << "no row is no error";
  EXPECT_FALSE(lookup_address("a", dir));
  EXPECT_FALSE(lookup_pid("a", dir));
}

// The id's quotes must be stored as part of a value. If the id were pasted into SQL text, its OR
// clause would match every row, and unregistering it would also remove "victim".
TEST_F(RegistryTest, IdsAreBoundNotSpliced) {
  const std::string tricky = "x' OR '1'='1";
  ASSERT_TRUE(register_address("victim", addr("127.0.0.1:1"), dir).ok());
  ASSERT_TRUE(register_address(tricky, addr("127.0.0.1:2"), dir).ok());
  ASSERT_TRUE(unregister(tricky, dir).ok());
  EXPECT_EQ(lookup_address("victim", dir), "127.0.0.1:1");
}

// unregister_if_owned removes the row only when both the address and the pid match. Otherwise it
// returns false and keeps the row.
TEST_F(RegistryTest, UnregisterIfOwnedKeepsANewerRow) {
  ASSERT_TRUE(register_address("p", addr("127.0.0.1:40000"), dir).ok());
  // A newer poll for the same perch registered meanwhile.
  ASSERT_TRUE(register_address("p", addr("127.0.0.1:40001"), dir).ok());
  auto kept = unregister_if_owned("p", "127.0.0.1:40000", self_pid, dir);
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(*kept);
  auto other_pid = unregister_if_owned("p", "127.0.0.1:40001", self_pid + 1, dir);
  ASSERT_TRUE(other_pid.ok());
  EXPECT_FALSE(*other_pid);
  EXPECT_EQ(lookup_address("p", dir), "127.0.0.1:40001");

  auto removed = unregister_if_owned("p", "127.0.0.1:40001", self_pid, dir);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(lookup_address("p", dir));
}

// Stored pids read as none unless they are whole numbers from 1 to 2147483647. Text and fractions
// read as none too, both through lookup_pid and through list_rows.
TEST_F(RegistryTest, PidsOutsideTheProcessRangeReadAsNone) {
  struct Case {
    const char* stored;
    std::optional<uint32_t> pid;
  };
  const Case cases[] = {{"-1", std::nullopt},         {"0", std::nullopt},
                        {"4294967296", std::nullopt}, {"2147483648", std::nullopt},
                        {"2147483647", 2147483647u},  {"'twelve'", std::nullopt},
                        {"1.5", std::nullopt},        {"7", 7u}};
  for (const auto& c : cases) {
    // INSERT OR REPLACE on the same id leaves exactly one row per case. The columns are id,
    // address, pid, started.
    exec(std::string("INSERT OR REPLACE INTO agents VALUES ('p', '127.0.0.1:1', ") + c.stored + ", 't')");
    EXPECT_EQ(lookup_pid("p", dir), c.pid) << c.stored;
    auto rows = list_rows(dir);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].pid, c.pid) << c.stored;
  }
}

// 4096 bytes of 'g' are not a database. Reads report none, every write and list fails, and the
// file keeps its exact size.
TEST_F(RegistryTest, GarbageFileFailsWritesAndReadsAsNone) {
  const std::string garbage(4096, 'g');
  std::ofstream(dir / ".registry") << garbage;
  EXPECT_FALSE(lookup_address("a", dir));
  EXPECT_FALSE(lookup_pid("a", dir));
  EXPECT_FALSE(register_address("a", addr("127.0.0.1:1"), dir).ok());
  EXPECT_FALSE(unregister("a", dir).ok());
  EXPECT_FALSE(unregister_if_owned("a", "127.0.0.1:1", 1, dir).ok());
  EXPECT_FALSE(list_rows(dir).ok());
  EXPECT_EQ(fs::file_size(dir / ".registry"), garbage.size()) << "never rebuilt";
}

// The registry is created readable and writable by its owner only.
TEST_F(RegistryTest, FileIsPrivate) {
  ASSERT_TRUE(register_address("a", addr("127.0.0.1:1"), dir).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SocketAddressText, ParsesAndPrintsLoopbackForms) {
  struct Case {
    const char* text;
    bool parses;
    bool loopback;
    const char* printed;  // the text form after a round trip
  };
  const Case cases[] = {
      {"127.0.0.1:50000", true, true, "127.0.0.1:50000"},
      {"127.255.3.4:1", true, true, "127.255.3.4:1"},
      {"128.0.0.1:80", true, false, "128.0.0.1:80"},
      {"10.0.0.1:65535", true, false, "10.0.0.1:65535"},
      {"[::1]:50000", true, true, "[::1]:50000"},
      {"[::2]:5", true, false, "[::2]:5"},
      {"[::ffff:127.0.0.1]:5", true, false, "[::ffff:127.0.0.1]:5"},
      {"[fe80::1%2]:7", true, false, "[fe80::1%2]:7"},
      {"127.0.0.1:65536", false, false, ""},
      {"127.0.0.1:", false, false, ""},
      {"127.0.0.1:+80", false, false, ""},
      {"127.0.0.1:8 0", false, false, ""},
      {"127.0.0.1", false, false, ""},
      {"localhost:80", false, false, ""},
      {"::1:80", false, false, ""},
      {"[::1:80", false, false, ""},
      {"[127.0.0.1]:80", false, false, ""},
      {"127.1:80", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_address(c.text);
    ASSERT_EQ(a.has_value(), c.parses) << c.text;
    if (!a) continue;
    EXPECT_EQ(is_loopback(*a), c.loopback) << c.text;
    EXPECT_EQ(a->to_string(), c.printed);
  }
}

}  // namespace
}  // namespace vesk::registry
