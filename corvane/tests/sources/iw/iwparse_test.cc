// Number conversions shared by the iw parsers, and robustness of every parser
// against damaged input (truncation, byte noise, invalid UTF-8, huge numbers).
#include "iwparse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "iwparse_fixture.h"
#include "utf8.h"
#include "util.h"

namespace corvane {
namespace {

using testing::iwparse_fixture;

// Pins the edge cases of iw_decimal_to_u32 and iw_first_word, then sends damaged text through the
// parsers. check_all_parsers hands the same text to each of them, whichever format it was written
// in, and checks only properties that must hold for any input. It is fed by three sources:
// fixtures cut at each byte, seeded random edits and handmade extremes. The closing tests add
// exact results for oversized numbers and broken UTF-8.
TEST(IwNumbers, Megahertz) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Mhz {
    double in;
    uint32_t want;
  } mhz[] = {
      {5180.9, 5180}, {0.99, 0}, {-1.0, 0}, {-inf, 0}, {std::nan(""), 0},
      {4294967295.0, 4294967295u}, {4294967295.9, 4294967295u}, {1e20, 4294967295u}, {inf, 4294967295u},
  };
  // Converting a double to uint32_t is undefined behaviour when the truncated value does not fit,
  // so NaN, infinities and 1e20 need fixed results: NaN and negatives give 0, and values too large
  // give 4294967295.
  for (const auto& c : mhz) EXPECT_EQ(iw_decimal_to_u32(c.in), c.want) << c.in;
}

TEST(IwNumbers, FirstWordSplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(iw_first_word("  -92 dBm"), "-92");
  EXPECT_EQ(iw_first_word("\t1203311\tus"), "1203311");
  // These spaces take two or three bytes each in UTF-8, so a byte-wise isspace test would not
  // strip them correctly.
  EXPECT_EQ(iw_first_word("\u00a0\u200042\u3000ms"), "42");
  EXPECT_EQ(iw_first_word(" \t\n"), "");
  EXPECT_EQ(iw_first_word(""), "");
  EXPECT_EQ(iw_first_word("caf\u00e9"), "caf\u00e9");
}

// ---- robustness ----------------------------------------------------------

// Everything a parser hands out must be well-formed text, whatever it read.
void expect_valid(const std::string& s, const char* what) {
  EXPECT_TRUE(is_valid_utf8(s)) << what;
}

// Runs every parser on `text` and checks the invariants the callers rely on.
void check_all_parsers(const std::string& text) {
  for (const IwInterface& i : parse_iw_dev(text)) {
    expect_valid(i.name, "iface name");
    EXPECT_FALSE(i.name.empty());
    if (i.ssid) expect_valid(*i.ssid, "ssid");
    if (i.addr) expect_valid(*i.addr, "addr");
    if (i.kind) expect_valid(*i.kind, "kind");
    for (const auto& [id, link] : i.links) {
      if (link.addr) expect_valid(*link.addr, "link addr");
    }
  }
  for (const Station& s : parse_station_dump(text)) {
    // Six two-digit octets and five colons make 17 characters.
    EXPECT_EQ(s.mac.size(), 17u);
    // The address must equal its own lower-case copy. The cast to unsigned char matters because
    // std::tolower is undefined for negative char values.
    EXPECT_EQ(s.mac, [&] {
      std::string l = s.mac;
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return l;
    }());
    EXPECT_EQ(s.mlo, s.links.size() >= 2);
    std::set<uint32_t> ids;
    // insert reports false in second when the id was already in the set.
    for (const StationLink& l : s.links) EXPECT_TRUE(ids.insert(l.id).second) << "duplicate link " << l.id;
    std::vector<const LinkStats*> all{&s.stats};
    for (const StationLink& l : s.links) all.push_back(&l.stats);
    for (const LinkStats* st : all) {
      if (st->addr) expect_valid(*st->addr, "station addr");
      if (st->tx_rate) expect_valid(st->tx_rate->raw, "rate raw");
    }
  }
  for (const ScanBss& b : parse_scan_dump(text)) {
    EXPECT_NE(b.freq, 0u);
    EXPECT_EQ(b.bssid.size(), 17u);
    expect_valid(b.ssid, "scan ssid");
  }
  // The results are dropped on purpose: for these two the check is just that they get through the
  // text without crashing or throwing.
  parse_survey_dump(text);
  parse_phy_info(text);
  std::string_view rest = text;
  while (!rest.empty()) {
    // parse_scan_event takes a single line, so the text is split here. On a last line without a
    // newline, nl is npos, substr takes the remainder, and rest is emptied to end the loop.
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (auto ev = parse_scan_event(line)) {
      EXPECT_FALSE(ev->freqs.empty());
      expect_valid(ev->iface, "event iface");
    }
  }
}

// Both the truncation and the noise test walk this list, and a name without a file makes
// iwparse_fixture throw.
const char* kFixtures[] = {"iw_dev_mlo.txt",        "iw_dev_non_netdev.txt",         "iw_dev_ap_monitor_p2p.txt",
                           "iw_dev_punctured.txt",  "iw_dev_widths.txt",             "iw_dev_old_kernel.txt",
                           "station_dump_mlo.txt",  "station_dump_link_address.txt", "survey_dump.txt",
                           "scan_dump.txt",         "phy_info.txt"};

TEST(IwParseRobustness, EveryTruncationOfEveryFixture) {
  for (const char* name : kFixtures) {
    std::string text = iwparse_fixture(name);
    // The bound is inclusive, so the uncut text is tested as well as the empty one.
    for (size_t n = 0; n <= text.size(); ++n) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(n));
      check_all_parsers(text.substr(0, n));
      // A failed EXPECT inside the helper does not stop this loop; without the return, one defect
      // could be reported again for thousands of further cuts.
      if (HasFailure()) return;
    }
  }
}

TEST(IwParseRobustness, ByteNoiseInvalidUtf8AndHugeNumbers) {
  // Bytes that tend to break parsers: invalid UTF-8 lead and continuation
  // bytes, NUL, lone CR, separators and digits (which grow numbers).
  const char noise[] = {'\xff', '\xc3', '\x80', '\xe2', '\0', '\r', '\n', ':', '[', ',', ' ', '\t', '9', '-', '.'};
  // The fixed seed repeats the same edits on each run, so a round named in a failure can be
  // replayed. Adding a fixture or an extra draw changes all rounds after it.
  std::mt19937 rng(20261217);
  for (const char* name : kFixtures) {
    const std::string base = iwparse_fixture(name);
    for (int round = 0; round < 300; ++round) {
      std::string text = base;
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        // The extra 1 allows a position just past the end, which is valid for insert but not for
        // overwriting, hence the size check below.
        size_t at = rng() % (text.size() + 1);
        char c = noise[rng() % sizeof noise];
        if (rng() % 2 == 0 && at < text.size()) {
          text[at] = c;
        } else {
          // A run of up to 40 equal bytes: 40 nines are far beyond the 20 digits of the largest
          // uint64_t.
          text.insert(at, std::string(1 + rng() % 40, c));
        }
      }
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      check_all_parsers(text);
      if (HasFailure()) return;
    }
  }
}

TEST(IwParseRobustness, OddWholeInputs) {
  const std::string huge_digits(5000, '9');
  // The checks after the loop pick inputs[4] to inputs[8] by position, so new entries belong at
  // the end.
  const std::string inputs[] = {
      "",
      "\n\n\r\n",
      std::string("\0\0\0", 3),
      "\xff\xfe\xfd",
      "phy#" + huge_digits + "\nInterface wlan0\n\tchannel " + huge_digits + " (" + huge_digits + " MHz)\n",
      "Station aa:bb:cc:dd:ee:ff (on wlan0)\n\tLink " + huge_digits + ":\n\t\ttx bytes: " + huge_digits + "\n",
      "BSS aa:bb:cc:dd:ee:ff\n\tfreq: " + huge_digits + "\n\tlast seen: " + huge_digits + " ms ago\n",
      "\tfrequency: " + huge_digits + " MHz\n\tnoise: -" + huge_digits + " dBm\n",
      "wlan0 (phy #0): scan finished: " + huge_digits + " 5180\n",
      std::string(100000, 'x'),
      std::string(20000, '\n'),
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 60));
    check_all_parsers(in);
  }
  // Out-of-range numbers fall back instead of wrapping around.
  auto dev = parse_iw_dev(inputs[4]);
  ASSERT_EQ(dev.size(), 1u);
  // The fallback differs by field: the phy becomes 0, the channel is absent and the frequency
  // stops at the uint32_t maximum.
  EXPECT_EQ(dev[0].phy, 0u);
  EXPECT_EQ(dev[0].channel, std::nullopt);
  EXPECT_EQ(dev[0].freq, 4294967295u);
  auto st = parse_station_dump(inputs[5]);
  ASSERT_EQ(st.size(), 1u);
  ASSERT_EQ(st[0].links.size(), 1u);
  EXPECT_EQ(st[0].links[0].id, 0u);
  EXPECT_EQ(st[0].links[0].stats.tx_bytes, std::nullopt);
  auto scan = parse_scan_dump(inputs[6]);
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0].freq, 4294967295u);
  EXPECT_EQ(scan[0].last_seen_ms, std::nullopt);
  auto survey = parse_survey_dump(inputs[7]);
  ASSERT_EQ(survey.size(), 1u);
  // Unlike a scan entry, a survey entry with frequency 0 is kept.
  EXPECT_EQ(survey[0].freq, 0u);
  EXPECT_EQ(survey[0].noise, std::nullopt);
  auto ev = parse_scan_event(inputs[8]);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->freqs, std::vector<uint32_t>{5180});
}

TEST(IwParseRobustness, InvalidUtf8IsRepairedNotDropped) {
  // The literal is split because a hex escape takes in all hex digits that follow, so "\xffan0"
  // would read the "a" as part of the escape.
  auto dev = parse_iw_dev("Interface wl\xff" "an0\n\tssid Caf\xc3 Lab\n");
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(dev[0].name, "wl\uFFFDan0");
  EXPECT_EQ(dev[0].ssid, "Caf\uFFFD Lab");

  auto scan = parse_scan_dump("BSS 00:11:22:33:44:55(on wlan0)\n\tfreq: 5180\n\tSSID: \xe2\x82 net\n");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_TRUE(is_valid_utf8(scan[0].ssid));
  // E2 82 is the start of an unfinished three-byte character. Only the start and end of the name
  // are checked, which leaves open how many replacement characters stand for it.
  EXPECT_TRUE(scan[0].ssid.starts_with("\uFFFD") && scan[0].ssid.ends_with(" net")) << scan[0].ssid;
}

}  // namespace
}  // namespace corvane
