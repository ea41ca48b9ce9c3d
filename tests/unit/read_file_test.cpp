// The one reader of state files: a regular file only, bounded, never blocking.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "common/veskery.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vesk::veskery {
namespace {

TEST(ReadFile, OnlyABoundedRegularFileIsRead) {
  test::TempDir dir;
  const fs::path file = dir.path() / "record.json";
  test::write_text_file(file, "{}");
  // OWN_FILE reads under the rules for the tool's own files, and a small regular file comes back
  // whole.
  auto text = read_file(file, OWN_FILE);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}");

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  // Opening a fifo with no writer would block. read_file must instead return at once with
  // InvalidData, checked against a one-second bound.
  auto from_fifo = read_file(fifo);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "no wait for a writer";
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().kind, ErrorKind::InvalidData);

  const fs::path zero = dir.path() / "zero";
  fs::create_symlink("/dev/zero", zero);
  EXPECT_FALSE(read_file(zero)) << "a device behind a link is no regular file";

  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  EXPECT_TRUE(read_file(link)) << "others' files may be links";
  auto own = read_file(link, OWN_FILE);
  ASSERT_FALSE(own) << "the tool's own files never are";
  EXPECT_EQ(own.error().kind, ErrorKind::InvalidData);

  test::write_text_file(file, std::string(1000, 'x'));
  // The bound is inclusive: 1000 bytes pass a 1000-byte limit and fail a 999-byte one, with the
  // limit named in the message.
  EXPECT_TRUE(read_file(file, {1000, false}));
  auto too_large = read_file(file, {999, false});
  ASSERT_FALSE(too_large);
  EXPECT_NE(too_large.error().message.find("larger than 999 bytes"), std::string::npos);

  // A planted sparse file of a gigabyte is refused by its size, unread.
  const fs::path sparse = dir.path() / "sparse";
  test::write_text_file(sparse, "");
  // resize_file makes a 1 GiB file with no data written. It must be refused by its size within 500
  // ms, without being read.
  fs::resize_file(sparse, uintmax_t{1} << 30);
  const auto sparse_start = std::chrono::steady_clock::now();
  auto huge = read_file(sparse, OWN_FILE);
  EXPECT_LT(std::chrono::steady_clock::now() - sparse_start, std::chrono::milliseconds(500));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, ErrorKind::InvalidData);
  EXPECT_NE(huge.error().message.find("larger than"), std::string::npos);

  // A path that does not exist is NotFound, not InvalidData.
  auto missing = read_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace vesk::veskery
