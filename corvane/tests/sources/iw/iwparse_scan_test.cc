// Survey dump, scan dump, phy channel list and scan-finished event parsers.
#include <gtest/gtest.h>

#include "iwparse.h"
#include "iwparse_fixture.h"
#include "utf8.h"
#include "util.h"

namespace corvane {
namespace {

using testing::iwparse_fixture;

// Feeds text to parse_survey_dump, parse_scan_dump, parse_phy_info and parse_scan_event and
// compares the returned records field by field. For the multi-line dumps, a recorded fixture pins
// the usual shape and inline strings pin the odd cases: repeated keys, unreadable values and
// misplaced headings. Each test builds its own input, so the tests can run in any order. The entry
// count is asserted before anything is indexed, because ASSERT_EQ leaves the test on a mismatch
// while EXPECT_EQ carries on.
TEST(ParseSurveyDump, RecordedDump) {
  auto s = parse_survey_dump(iwparse_fixture("survey_dump.txt"));
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].freq, 2412u);
  EXPECT_TRUE(s[0].in_use);
  EXPECT_EQ(s[0].noise, -91);
  EXPECT_EQ(s[0].active_ms, 3522046u);
  EXPECT_EQ(s[0].busy_ms, 1290311u);
  EXPECT_EQ(s[0].receive_ms, 1011204u);
  EXPECT_EQ(s[0].transmit_ms, 201330u);
  EXPECT_EQ(s[1].freq, 5180u);
  EXPECT_EQ(s[1].noise, -92);
  // An entry the driver has no counters for keeps every field absent.
  EXPECT_EQ(s[2].freq, 5200u);
  EXPECT_FALSE(s[2].in_use);
  EXPECT_EQ(s[2].noise, std::nullopt);
  EXPECT_EQ(s[2].active_ms, std::nullopt);
  EXPECT_EQ(s[3].freq, 6135u);
  EXPECT_EQ(s[3].transmit_ms, 45117u);
}

TEST(ParseSurveyDump, KeysAndValues) {
  auto s = parse_survey_dump(
      "\tnoise: -80 dBm\n"  // before any heading: ignored
      "frequency:5745 MHz\t[in use]\n"
      "\tnoise:\t\t+5 dBm\n"
      "\tNoise: -1 dBm\n"  // keys are case-sensitive
      "\tchannel busy time: 12 ms\n"
      "\tchannel busy time: n/a\n"
      "\tchannel active time:\n"
      "\tchannel receive time: 18446744073709551615 ms\n"
      "\tchannel transmit time: 18446744073709551616 ms\n"
      "\tfrequency: 5765 MHz [in use\n");
  // Both "frequency" lines open an entry, with or without a leading tab.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].freq, 5745u);
  EXPECT_TRUE(s[0].in_use);
  EXPECT_EQ(s[0].noise, 5);
  // A repeated key replaces the earlier value even when the new text is unreadable, so "n/a" wipes
  // the 12 ms read just before it.
  EXPECT_EQ(s[0].busy_ms, std::nullopt);
  EXPECT_EQ(s[0].active_ms, std::nullopt);
  // 18446744073709551615 is the largest uint64_t and is kept. The transmit line is one higher,
  // does not fit and must end up absent, not wrapped to 0.
  EXPECT_EQ(s[0].receive_ms, 18446744073709551615u);
  EXPECT_EQ(s[0].transmit_ms, std::nullopt);
  EXPECT_EQ(s[1].freq, 5765u);
  // The marker has no closing bracket, so it does not count.
  EXPECT_FALSE(s[1].in_use);
}

TEST(ParseScanDump, RecordedDump) {
  auto b = parse_scan_dump(iwparse_fixture("scan_dump.txt"));
  // The entry without a "freq:" line is dropped.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].bssid, "3c:84:6a:10:22:31");
  EXPECT_EQ(b[0].freq, 5180u);
  EXPECT_EQ(b[0].signal, -67.0);
  EXPECT_EQ(b[0].ssid, "Caf\u00e9 Nachbar 5G");
  // The boot-time "last seen" line is not an age; the "ms ago" one is.
  EXPECT_EQ(b[0].last_seen_ms, 1220u);

  EXPECT_EQ(b[1].bssid, "f0:9f:c2:7a:00:11");
  EXPECT_EQ(b[1].freq, 2437u);
  EXPECT_EQ(b[1].signal, -81.0);
  EXPECT_EQ(b[1].ssid, "");
  EXPECT_EQ(b[1].last_seen_ms, 40u);

  EXPECT_EQ(b[2].bssid, "5a:00:11:22:33:44");
  EXPECT_EQ(b[2].freq, 6115u);
  // FieldFallbacks expects the same -100.0 when no signal can be read, so this value alone does
  // not tell a missing reading from a measured one.
  EXPECT_EQ(b[2].signal, -100.0);
  EXPECT_EQ(b[2].last_seen_ms, std::nullopt);
}

TEST(ParseScanDump, FieldFallbacks) {
  struct Case {
    const char* body;
    // Zero marks a body whose entry must not come back at all. "-5" ends there, and so does "5180"
    // followed by "soon", since the last freq line decides.
    uint32_t freq;
    double signal;
    const char* ssid;
    std::optional<uint64_t> last_seen;
  } cases[] = {
      {"\tfreq: 5180.9\n", 5180, -100.0, "", std::nullopt},
      {"\tfreq: 5180\n\tfreq: 5200\n", 5200, -100.0, "", std::nullopt},
      {"\tfreq: 99999999999\n", 4294967295u, -100.0, "", std::nullopt},
      {"\tfreq: 2412\n\tsignal: -55.50 dBm\n\tsignal: dBm\n", 2412, -100.0, "", std::nullopt},
      {"\tfreq: 2412\n\tsignal:\n", 2412, -100.0, "", std::nullopt},
      {"\tfreq: 2412\n\tSSID:   two  words \n", 2412, -100.0, "two  words", std::nullopt},
      {"\tfreq: 2412\n\tlast seen: 5 ms ago\n\tlast seen: 18446744073709551616 ms ago\n", 2412, -100.0, "",
       std::nullopt},
      {"\tfreq: 2412\n\tlast seen: 18446744073709551615 ms ago\n", 2412, -100.0, "", 18446744073709551615u},
      {"\tfreq: -5\n", 0, -100.0, "", std::nullopt},  // dropped
      {"\tfreq: 5180\n\tfreq: soon\n", 0, -100.0, "", std::nullopt},  // dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto b = parse_scan_dump(std::string("BSS 00:11:22:33:44:55(on wlan0)\n") + c.body);
    // The continue is needed because b[0] does not exist for a dropped entry.
    if (c.freq == 0) {
      EXPECT_TRUE(b.empty());
      continue;
    }
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].freq, c.freq);
    // A later "signal: dBm" resets an earlier -55.50 to the -100.0 fallback.
    EXPECT_EQ(b[0].signal, c.signal);
    EXPECT_EQ(b[0].ssid, c.ssid);
    EXPECT_EQ(b[0].last_seen_ms, c.last_seen);
  }
}

TEST(ParseScanDump, SsidEscapesAndHiddenNetworks) {
  using namespace std::string_literals;
  struct Case {
    const char* ssid_line;
    // A std::string, because the expected name can hold a NUL: "a\0"s is two bytes long, while a
    // const char* comparison would stop after the "a".
    std::string want;
  } cases[] = {
      {"\tSSID: Guest \\xe2\\x98\\x95", "Guest \u2615"},
      {"\tSSID: \\x20edge\\x20", " edge "},
      {"\tSSID: not\\xzz", "not\\xzz"},
      {"\tSSID: bad\\xfe", make_valid_utf8("bad\xfe")},
      // A hidden network sends NUL bytes in place of its name.
      {"\tSSID: \\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00", ""},
      {"\tSSID: \\x00", ""},
      {"\tSSID: ", ""},
      {"\tSSID: a\\x00", "a\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ssid_line);
    auto b = parse_scan_dump(std::string("BSS 00:11:22:33:44:55(on wlan0)\n\tfreq: 2437\n") + c.ssid_line + "\n");
    ASSERT_EQ(b.size(), 1u);
    // Escaped spaces belong to the name, so " edge " keeps them although plain outer spaces are
    // trimmed in FieldFallbacks. Only a name made up entirely of NULs becomes empty; "a\x00" keeps
    // its NUL.
    EXPECT_EQ(b[0].ssid, c.want);
  }
}

TEST(ParseScanDump, HeadingsOnlyAtLineStart) {
  auto b = parse_scan_dump(
      "\tfreq: 2412\n"  // before any entry
      "BSS AA:BB:CC:DD:EE:FF -- associated\n"
      "\tfreq: 2412\n"
      "\tBSS 11:11:11:11:11:11\n"  // indented: a field line, not a heading
      "\tfreq: 5180\n"
      "BSS 22:22:22:22:22\n"  // five octets: not a heading
      "\tfreq: 5200\n");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].bssid, "aa:bb:cc:dd:ee:ff");
  // The indented and the five-octet BSS lines neither open an entry nor close the current one. The
  // freq lines after them therefore still apply to the first entry, and the last one, 5200, wins.
  EXPECT_EQ(b[0].freq, 5200u);
}

TEST(ParsePhyInfo, AllBandsInOrder) {
  auto c = parse_phy_info(iwparse_fixture("phy_info.txt"));
  struct Want {
    uint32_t freq, channel;
    bool disabled, radar, no_ir;
  } want[] = {
      {2412, 1, false, false, false},  {2437, 6, false, false, false},  {2484, 14, true, false, false},
      {5180, 36, false, false, false}, {5260, 52, false, true, true},   {5720, 144, true, false, false},
      {5955, 1, false, false, true},   {6135, 37, false, false, false},
  };
  // Equal sizes also make want[i] valid for each index the loop uses.
  ASSERT_EQ(c.size(), std::size(want));
  for (size_t i = 0; i < c.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c[i].freq, want[i].freq);
    // Channel numbers repeat between bands (1 is both 2412 and 5955 MHz), so a channel identifies
    // an entry only together with its frequency.
    EXPECT_EQ(c[i].channel, want[i].channel);
    EXPECT_EQ(c[i].disabled, want[i].disabled);
    EXPECT_EQ(c[i].radar, want[i].radar);
    EXPECT_EQ(c[i].no_ir, want[i].no_ir);
  }
}

TEST(ParsePhyInfo, OddFrequencyLines) {
  auto c = parse_phy_info(
      "* 5180.75 MHz [36]\n"
      "\t\t\t* 5955 MHz [99999999999] (disabled)\n"
      "\t\t\t* 2412 MHz (no channel)\n"
      "\t\t\t*  2417 MHz [2]\n");
  // Two of the four lines count: one without a bracketed channel and one with two spaces after the
  // star are skipped.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].freq, 5180u);
  EXPECT_EQ(c[0].channel, 36u);
  EXPECT_EQ(c[1].freq, 5955u);
  // 99999999999 does not fit uint32_t, so the channel falls back to 0 while the entry and its
  // disabled flag survive.
  EXPECT_EQ(c[1].channel, 0u);
  EXPECT_TRUE(c[1].disabled);
}

TEST(ParseScanEvent, Lines) {
  struct Case {
    const char* line;
    // Empty unless the line has the "(phy #N)" part, says "scan finished" and yields at least one
    // usable frequency. An oversized number is skipped by itself: "2412 99999999999 2437" gives
    // 2412 and 2437, but alone it leaves no event.
    std::optional<ScanFinished> want;
  } cases[] = {
      {"wlan0-mld (phy #0): scan finished: 5180 5200, \"\"", ScanFinished{"wlan0-mld", {5180, 5200}}},
      {"  wlan1 (phy #1): scan finished: 2412", ScanFinished{"wlan1", {2412}}},
      {"wlan1 (phy #1): scan finished: 2412 99999999999 2437", ScanFinished{"wlan1", {2412, 2437}}},
      {"wlan1 (phy #1): scan finished:", std::nullopt},
      {"wlan1 (phy #1): scan finished:    ", std::nullopt},
      {"wlan1 (phy #1): scan finished: 99999999999", std::nullopt},
      {"wlan1 (phy #1): scan started", std::nullopt},
      {"wlan1 (phy #1): scan aborted: 2412", std::nullopt},
      {"wlan1 (phy #1): new station 00:11:22:33:44:55", std::nullopt},
      {"wlan1: scan finished: 2412", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_scan_event(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace corvane
