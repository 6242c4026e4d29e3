#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testutil.h"

namespace corvane {
namespace {

using testing::TempDir;

TEST(ReadWholeFile, ReadsEveryByteAndReportsSystemErrors) {
  TempDir dir;
  std::string big(200000, 'x');
  big[12345] = '\0';
  auto got = read_whole_file(dir.write("big", big));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);

  auto missing = read_whole_file(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  auto empty = read_whole_file(dir.write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ReadWholeFile, LimitsRefuseFifosDevicesAndLargeFiles) {
  TempDir dir;
  const FileReadLimits strict{1000, true};

  // A FIFO without a writer would block a plain open for ever.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = read_whole_file(fifo, strict);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().text, "not a regular file");

  // An endless device is refused before a byte is read.
  auto zero = read_whole_file("/dev/zero", strict);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text, "not a regular file");
  // Without the regular-file rule the size limit still ends the read.
  auto zero_capped = read_whole_file("/dev/zero", FileReadLimits{100000, false});
  ASSERT_FALSE(zero_capped);
  EXPECT_EQ(zero_capped.error().err, EFBIG);

  auto directory = read_whole_file(dir.path(), strict);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().err, EISDIR);

  EXPECT_TRUE(read_whole_file(dir.write("fits", std::string(1000, 'a')), strict));
  auto large = read_whole_file(dir.write("large", std::string(1001, 'a')), strict);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().err, EFBIG);
  EXPECT_EQ(large.error().text, "larger than 1000 bytes");

  // A link is followed unless the caller has already decided on the file.
  const std::string link = dir.file("link");
  ASSERT_EQ(symlink(dir.file("fits").c_str(), link.c_str()), 0);
  EXPECT_TRUE(read_whole_file(link, strict));
  auto not_followed = read_whole_file(link, FileReadLimits{1000, true, true});
  ASSERT_FALSE(not_followed);
  EXPECT_EQ(not_followed.error().err, ELOOP);
}

TEST(ReadUtf8File, RefusesInvalidText) {
  TempDir dir;
  EXPECT_EQ(*read_utf8_file(dir.write("ok", "caf\xC3\xA9")), "caf\xC3\xA9");
  auto bad = read_utf8_file(dir.write("bad", "caf\xC3"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().err, 0);
  EXPECT_EQ(bad.error().text, "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace corvane
