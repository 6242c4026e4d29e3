// The debugfs readers against fixture trees laid out as the mt76 driver
// lays out its debugfs directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "debugfs.h"
#include "debugfs_text.h"
#include "testutil.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes root/rel, creating the directories on the way.
void put(const TempDir& root, const std::string& rel, const std::string& content) {
  // Parent directories that already exist are left alone, so several calls can fill the same
  // directory in any order. The content is written by its length and in binary mode, so bytes that
  // are not UTF-8 and lone line feeds reach the file unchanged.
  fs::path p = fs::path(root.path()) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// One block for band 2. Other tests also plant this text where it must not be read, so an unwanted
// read would show up as an entry in `tx`.
const char* const kTxStats =
    "Phy phy0, Phy band 2\n"
    "Length:        |   1 |  2-4 |  5-8 |\n"
    "Count:         |   810 |    97 |     3 |\n"
    "BA miss count: 4\n"
    "Tx attempts: 20000\n"
    "Tx success: 19900\n"
    "Tx PER: 0%\n"
    "AMSDU pack count of 1 MSDU in TXD:    700 (70%)\n"
    "AMSDU pack count of 2 MSDU in TXD:    300 (30%)\n";

// Four lines, of which two are rows: the heading and the last line must be skipped without losing
// the rows between them.
const char* const kQueues =
    "     queue | hw-queued |      head |      tail |\n"
    "      MAIN |         0 |       511 |       511 |\n"
    "     MCUWM |         1 |        12 |        13 |\n"
    "  not a row\n";

// The tsf of 88123456789 is above 4294967295, so it only survives in a field wider than 32 bits.
const char* const kTwt =
    "  wcid |   id |    flags      |  exp | mantissa | duration |            tsf |\n"
    "    17 |    0 |   bat-p |   10 |      512 |      255 |     88123456789 |\n";

TEST(ReadPhyDebugfs, FullDirectory) {
  TempDir root;
  put(root, "phy0/mt76/tx_stats", kTxStats);
  put(root, "phy0/mt76/xmit-queues", kQueues);
  put(root, "phy0/mt76/twt_stats", kTwt);
  put(root, "phy0/mt76/rdd_monitor", "\n  RDD 0: state=idle, pulses=0\n\n");
  put(root, "phy0/mt76/dfs_hw_pattern", "pattern 0: enabled\n");

  HwStats h = read_phy_debugfs("phy0", root.path());
  EXPECT_EQ(h.phy, "phy0");
  EXPECT_TRUE(h.readable);
  ASSERT_EQ(h.tx.size(), 1u);
  EXPECT_EQ(h.tx[0].band, 2u);
  EXPECT_EQ(h.tx[0].attempts, 20000u);
  // The counts are kept in order of pack size, 700 for one MSDU and 300 for two; the percentages
  // in brackets are not part of them.
  EXPECT_EQ(h.tx[0].amsdu, (std::vector<uint64_t>{700, 300}));
  ASSERT_EQ(h.queues.size(), 2u);
  EXPECT_EQ(h.queues[0].queue, "MAIN");
  EXPECT_EQ(h.queues[1].queue, "MCUWM");
  // Head is 12 and tail is 13 in this row, so swapped columns would be noticed. The MAIN row, with
  // 511 in both, could not show that.
  EXPECT_EQ(h.queues[1].tail, 13);
  ASSERT_EQ(h.twt.size(), 1u);
  EXPECT_EQ(h.twt[0].wcid, 17u);
  EXPECT_EQ(h.twt[0].flags, "bat-p");
  EXPECT_EQ(h.twt[0].tsf, 88123456789);
  // The file begins with a blank line and two spaces and ends with two line feeds. Radar texts are
  // trimmed at both ends.
  EXPECT_EQ(h.rdd, "RDD 0: state=idle, pulses=0");
  EXPECT_EQ(h.dfs_hw_pattern, "pattern 0: enabled");
}

TEST(ReadPhyDebugfs, MissingEmptyAndUnreadableFilesLeaveTheirPartEmpty) {
  TempDir root;
  // tx_stats missing; queues empty; a directory where twt_stats should be
  // (cannot be read, even by root); radar texts of white space only and
  // with bytes that are not UTF-8.
  fs::create_directories(fs::path(root.path()) / "phy1/mt76/twt_stats");
  put(root, "phy1/mt76/xmit-queues", "");
  put(root, "phy1/mt76/rdd_monitor", " \n\t\r\n");
  put(root, "phy1/mt76/dfs_hw_pattern", "bad \xff\xfe here\n");

  HwStats h = read_phy_debugfs("phy1", root.path());
  // `readable` speaks of the mt76 directory and not of its files, so it stays true although hardly
  // any file yields something.
  EXPECT_TRUE(h.readable);
  EXPECT_TRUE(h.tx.empty());
  EXPECT_TRUE(h.queues.empty());
  EXPECT_TRUE(h.twt.empty());
  // A text of nothing but white space counts as absent, not as an empty string.
  EXPECT_EQ(h.rdd, std::nullopt);
  // Each of the two bad bytes is replaced by its own U+FFFD, which is ef bf bd in UTF-8, so two
  // bytes become six.
  EXPECT_EQ(h.dfs_hw_pattern, "bad \xef\xbf\xbd\xef\xbf\xbd here");
}

TEST(ReadPhyDebugfs, NotReadableWithoutTheDriverDirectory) {
  TempDir root;
  // Another driver: the phy exists, its files lie beside, not under, mt76.
  put(root, "phy2/tx_stats", kTxStats);
  // mt76 as a plain file is not the driver's directory either.
  put(root, "phy3/mt76", kTxStats);

  // phy9 was never created, which adds the case of a phy without any directory to the two set up
  // above.
  for (const char* phy : {"phy2", "phy3", "phy9"}) {
    SCOPED_TRACE(phy);
    HwStats h = read_phy_debugfs(phy, root.path());
    EXPECT_EQ(h.phy, phy);
    EXPECT_FALSE(h.readable);
    EXPECT_TRUE(h.tx.empty());
    EXPECT_TRUE(h.queues.empty());
    EXPECT_TRUE(h.twt.empty());
    EXPECT_FALSE(h.rdd);
    EXPECT_FALSE(h.dfs_hw_pattern);
  }
  // A root that does not exist at all (debugfs not mounted).
  EXPECT_FALSE(read_phy_debugfs("phy0", root.file("absent")).readable);
}

// With the root at outer/root, both ".." and "phy0/../.." followed by mt76 would lead to
// outer/mt76, which exists and holds "outside". The name itself has to be rejected, because the
// resulting path would open.
TEST(ReadPhyDebugfs, PhyNameThatLeavesTheRootIsRefused) {
  TempDir outer;
  put(outer, "mt76/rdd_monitor", "outside\n");
  put(outer, "root/phy0/mt76/rdd_monitor", "inside\n");
  const std::string root = outer.file("root");
  for (const char* phy : {"..", ".", "", "phy0/../.."}) {
    SCOPED_TRACE(phy);
    HwStats h = read_phy_debugfs(phy, root);
    EXPECT_FALSE(h.readable);
    EXPECT_FALSE(h.rdd);
  }
}

// The high-water mark of this process's resident memory.
long max_rss_kib() {
  struct rusage ru {};
  // On Linux ru_maxrss is counted in KiB and never goes down, so the difference of two readings is
  // the amount by which the peak rose between them.
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST(ReadPhyDebugfs, FilesThatWouldBlockOrExhaustTheReaderAreUnreadable) {
  using namespace std::chrono_literals;
  TempDir root;
  const fs::path mt76 = fs::path(root.path()) / "phy0/mt76";
  fs::create_directories(mt76);
  // A FIFO that nobody writes to, 1 GiB of a sparse file behind a valid
  // row, and an endless device.
  const fs::path fifo = mt76 / "tx_stats";
  // A plain read-only open of a FIFO blocks until somebody opens it for writing, so the reader
  // must not open it in that way.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    // The row is valid on purpose: a reader that stopped early and kept what it had would report a
    // MAIN queue, and the check for empty queues would fail.
    const std::string row = "      MAIN |         0 |       511 |       511 |\n";
    int fd = ::open((mt76 / "xmit-queues").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, row.data(), row.size()), static_cast<ssize_t>(row.size()));
    // Growing the file adds 1073741824 bytes less the row as a hole, which reads as zeros but
    // takes up no disk space.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  // Reads from this device never reach an end, and the symlink's own name looks like any other
  // file.
  fs::create_symlink("/dev/zero", mt76 / "twt_stats");
  // One ordinary file shows that the three bad ones do not keep the rest of the directory from
  // being read.
  put(root, "phy0/mt76/rdd_monitor", "RDD 0: idle\n");

  // Should the reader wait on the FIFO, a writer turns up after a while,
  // so that the test fails instead of hanging.
  std::atomic<bool> done = false;
  // For up to three seconds the thread only waits for `done`. If the reader returns in that time,
  // the FIFO is never opened for writing.
  std::thread writer([&] {
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    while (!done) {
      // Without O_NONBLOCK this open would itself block until a reader came, and the join below
      // could hang. With it the open fails while there is no reader, and the loop tries again.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, "Phy phy0, Phy band 0\n", 21);
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  const long rss_before = max_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  HwStats h = read_phy_debugfs("phy0", root.path());
  const auto took = std::chrono::steady_clock::now() - start;
  // Must be set before the join, because the writer otherwise goes on polling for a reader that
  // has already left.
  done = true;
  writer.join();

  EXPECT_TRUE(h.readable);
  EXPECT_TRUE(h.tx.empty());
  EXPECT_TRUE(h.queues.empty());
  EXPECT_TRUE(h.twt.empty());
  EXPECT_EQ(h.rdd, "RDD 0: idle");
  // A reader that waited on the FIFO is freed after three seconds at the earliest, so it cannot
  // meet this limit.
  EXPECT_LT(took, 2s);
  // 64 MiB is a sixteenth of the sparse file, so loading that file whole would exceed the limit.
  EXPECT_LT(max_rss_kib() - rss_before, 64 * 1024);
}

TEST(ReadDebugfsAll, OneRecordPerPhyInOrder) {
  TempDir root;
  put(root, "phy1/mt76/rdd_monitor", "one\n");
  put(root, "phy0/mt76/rdd_monitor", "zero\n");
  // The names are neither sorted nor in the order of creation, and phyX does not exist. It still
  // gets a record at its place, with `readable` false.
  auto all = read_debugfs_all({"phy1", "phyX", "phy0"}, root.path());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].phy, "phy1");
  EXPECT_EQ(all[0].rdd, "one");
  EXPECT_EQ(all[1].phy, "phyX");
  EXPECT_FALSE(all[1].readable);
  EXPECT_EQ(all[2].rdd, "zero");
  EXPECT_TRUE(read_debugfs_all({}, root.path()).empty());
}

const char* const kStation = "phy0/netdev:ap0/stations/aa:bb:cc:dd:ee:01";

TEST(DebugfsLinks, LinkEntriesSortedAndOthersIgnored) {
  TempDir root;
  const std::string st = kStation;
  put(root, st + "/link-1/addr", "aa:bb:cc:dd:ee:11\n");
  put(root, st + "/link-0/addr", "  aa:bb:cc:dd:ee:10 \n");
  put(root, st + "/flags", "AUTHORIZED\n");
  // Four names that are no link entries: no id, an id that is no number, an id of 2^32, which is
  // one more than 32 bits hold, and a different prefix.
  fs::create_directories(fs::path(root.path()) / st / "link-");
  fs::create_directories(fs::path(root.path()) / st / "link-x");
  fs::create_directories(fs::path(root.path()) / st / "link-4294967296");
  fs::create_directories(fs::path(root.path()) / st / "links-2");
  // A link entry without an addr file, one with an empty one, and the
  // optional "+" before the id.
  fs::create_directories(fs::path(root.path()) / st / "link-2");
  // The addr file exists but is blank, so the address is an empty string, while link-2 without
  // such a file has none at all.
  put(root, st + "/link-+3/addr", "\n");

  auto links = debugfs_links("phy0", "ap0", "aa:bb:cc:dd:ee:01", root.path());
  const std::vector<DebugfsLink> want = {
      {0, "aa:bb:cc:dd:ee:10"},
      {1, "aa:bb:cc:dd:ee:11"},
      {2, std::nullopt},
      {3, ""},
  };
  EXPECT_EQ(links, want);
}

// The names link-5, link-+5 and link-05 all give id 5. None of them is dropped as a duplicate, so
// the address decides the order.
TEST(DebugfsLinks, SameIdOrderedByAddressAbsentFirst) {
  TempDir root;
  const std::string st = kStation;
  put(root, st + "/link-5/addr", "b\n");
  put(root, st + "/link-+5/addr", "a\n");
  fs::create_directories(fs::path(root.path()) / st / "link-05");
  auto links = debugfs_links("phy0", "ap0", "aa:bb:cc:dd:ee:01", root.path());
  const std::vector<DebugfsLink> want = {{5, std::nullopt}, {5, "a"}, {5, "b"}};
  EXPECT_EQ(links, want);
}

TEST(DebugfsLinks, NothingWhenTheStationDirectoryCannotBeListed) {
  TempDir root;
  put(root, "phy0/netdev:ap0/stations/aa:bb:cc:dd:ee:02", "a file, not a directory\n");
  put(root, "phy0/netdev:ap0/stations/aa:bb:cc:dd:ee:01/link-0/addr", "x\n");
  // This is what ".." as the station name would find, since stations/.. is the netdev directory.
  // The calls with ".." below must therefore come back empty although a link-0 lies there.
  put(root, "phy0/netdev:ap0/link-0/addr", "outside the station\n");

  EXPECT_TRUE(debugfs_links("phy0", "ap0", "aa:bb:cc:dd:ee:02", root.path()).empty());
  EXPECT_TRUE(debugfs_links("phy0", "ap0", "aa:bb:cc:dd:ee:03", root.path()).empty());
  EXPECT_TRUE(debugfs_links("phy0", "ap1", "aa:bb:cc:dd:ee:01", root.path()).empty());
  EXPECT_TRUE(debugfs_links("phy0", "ap0", "aa:bb:cc:dd:ee:01", root.file("absent")).empty());
  // Names that would step out of their directory are refused.
  EXPECT_TRUE(debugfs_links("phy0", "ap0", "..", root.path()).empty());
  EXPECT_TRUE(debugfs_links("phy0", "ap0/stations/..", "..", root.path()).empty());
  EXPECT_TRUE(debugfs_links("phy0", "ap0", "aa:bb:cc:dd:ee:01/..", root.path()).empty());
  // The station itself still reads.
  EXPECT_EQ(debugfs_links("phy0", "ap0", "aa:bb:cc:dd:ee:01", root.path()).size(), 1u);
}

TEST(DebugfsLinks, UnreadableStationDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a directory without permissions";
  TempDir root;
  put(root, std::string(kStation) + "/link-0/addr", "x\n");
  fs::path st = fs::path(root.path()) / kStation;
  ASSERT_EQ(chmod(st.c_str(), 0), 0);
  EXPECT_TRUE(debugfs_links("phy0", "ap0", "aa:bb:cc:dd:ee:01", root.path()).empty());
  // Gives the permissions back, as a user other than root could not empty the directory without
  // them.
  chmod(st.c_str(), 0755);
}

TEST(ReadTextFile, WholeFileOrNothing) {
  TempDir dir;
  std::string big(100000, 'x');
  // The last byte opens a two-byte UTF-8 sequence that never ends. It turns into the three bytes
  // of U+FFFD, giving 100000 + 1 + 3, and the line feed before it shows that this reader does not
  // trim.
  big += "\n\xc3";
  const std::string p = dir.write("big", big);
  auto t = read_text_file(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 100000u + 1 + 3);
  EXPECT_EQ(t->substr(100001), "\xef\xbf\xbd");
  EXPECT_EQ(read_text_file(dir.file("missing")), std::nullopt);
  EXPECT_EQ(read_text_file(dir.path()), std::nullopt);
  EXPECT_EQ(read_text_file(dir.write("empty", "")), "");
  // The same empty file gives an empty string above and no value here: the optional reader treats
  // empty as absent.
  EXPECT_EQ(read_optional_text(dir.path(), "empty"), std::nullopt);
  // Up to the limit, and not a byte more.
  const std::string limit = dir.write("limit", "");
  // The file is filled with zero bytes, which are valid UTF-8, so no repair changes the length
  // that is compared next.
  ASSERT_EQ(::truncate(limit.c_str(), DEBUGFS_FILE_MAX_BYTES), 0);
  EXPECT_EQ(read_text_file(limit).value_or("").size(), DEBUGFS_FILE_MAX_BYTES);
  ASSERT_EQ(::truncate(limit.c_str(), DEBUGFS_FILE_MAX_BYTES + 1), 0);
  EXPECT_EQ(read_text_file(limit), std::nullopt);
}

}  // namespace
}  // namespace corvane
