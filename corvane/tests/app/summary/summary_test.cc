/*
 * Pins the plain-text summary of a Snapshot character by character. opt_text turns an optional
 * number into digits or a dash; summary_text prints the radios, an empty line, the stations with
 * their links, and last the errors. The tests fill a Snapshot by hand and compare whole strings,
 * so a change in spacing, order or number format shows up here.
 */
#include "summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model.h"

namespace corvane {
namespace {

TEST(OptText, Doubles) {
  // Numbers never take an exponent: 1e21 is written with its 21 zeros. Whole values lose the
  // decimal point, so 23.0 gives 23.
  struct Case {
    std::optional<double> v;
    const char* want;
  } cases[] = {
      {std::nullopt, "-"},
      {23.0, "23"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(opt_text(c.v), c.want) << c.want;
}

TEST(OptText, Integers) {
  EXPECT_EQ(opt_text(std::optional<int32_t>{-92}), "-92");
  EXPECT_EQ(opt_text(std::optional<int32_t>{}), "-");
  // The largest unsigned value would come out as -1 if it passed through a signed 32-bit type.
  EXPECT_EQ(opt_text(std::optional<uint32_t>{4294967295u}), "4294967295");
  EXPECT_EQ(opt_text(std::optional<uint32_t>{}), "-");
}

Radio full_radio() {
  Radio r;
  r.iface = "wlan0";
  r.link = 1;
  r.band = "5G";
  r.channel = 36;
  r.width = 160;
  r.txpower = 23.0;
  r.noise = -92;
  r.busy_pct = 12.5;
  r.stations = 3;
  return r;
}

// The single line break is the separator after the radios, printed even when there are none.
TEST(SummaryText, EmptyDocumentIsOneEmptyLine) { EXPECT_EQ(summary_text(Snapshot{}), "\n"); }

TEST(SummaryText, RadioLines) {
  Snapshot s;
  s.radios.push_back(full_radio());
  // Leaves link, power, noise and busy share unset, which must print as dashes, while the station
  // count prints as 0.
  Radio bare;
  bare.iface = "wlan2";
  bare.band = "2.4G";
  bare.channel = 6;
  bare.width = 20;
  s.radios.push_back(bare);
  Radio long_name = full_radio();
  // Twelve characters overflow the 8-wide name column: the name is not cut, and the rest of the
  // line moves right.
  long_name.iface = "wlan0-mld-ap";
  long_name.channel = 100;
  long_name.width = 320;
  s.radios.push_back(long_name);
  EXPECT_EQ(summary_text(s),
            "wlan0    link 1    5G   ch36    160 MHz  tx 23 dBm  noise -92  busy 12.5%  sta 3\n"
            "wlan2    link -    2.4G ch6      20 MHz  tx - dBm  noise -  busy -%  sta 0\n"
            "wlan0-mld-ap link 1    5G   ch100   320 MHz  tx 23 dBm  noise -92  busy 12.5%  sta 3\n"
            "\n");
}

TEST(SummaryText, PaddingCountsCharactersNotBytes) {
  // A two-byte character must pad like one ASCII character.
  Snapshot ascii;
  ascii.radios.push_back(full_radio());
  ascii.radios[0].iface = "wQ";
  ascii.radios[0].band = "5Q";
  Snapshot wide = ascii;
  wide.radios[0].iface = "w\xC3\xA9";
  wide.radios[0].band = "5\xC3\xA9";
  std::string want = summary_text(ascii);
  // Q occurs nowhere else in the line, so it marks the places to swap. Both names have 2
  // characters and need 6 blanks to fill 8 columns; counting the 3 bytes of the wide one would
  // give 5.
  for (size_t pos; (pos = want.find('Q')) != std::string::npos;) want.replace(pos, 1, "\xC3\xA9");
  EXPECT_EQ(summary_text(wide), want);
}

TEST(SummaryText, StationsLinksAndErrors) {
  Snapshot s;
  Station mld;
  mld.mac = "02:00:00:00:00:01";
  mld.iface = "wlan0";
  mld.mlo = true;
  mld.stats.signal = -48;
  mld.stats.mbps_tx = 120.25;
  mld.stats.mbps_rx = 8.0;
  mld.stats.retry_pct = 3.5;
  StationLink l2;
  l2.id = 2;
  l2.band = "6G";
  l2.stats.signal = -55;
  l2.stats.mbps_tx = 100.0;
  // A known zero prints as 0%, unlike the dash for a missing value.
  l2.stats.retry_pct = 0.0;
  StationLink l0;
  l0.id = 0;
  mld.links = {l2, l0};  // printed in list order, not sorted
  Station fresh;  // joined between the two samples: no rates yet
  fresh.mac = "02:00:00:00:00:02";
  fresh.iface = "wlan1";
  fresh.mlo = true;  // flag on but no links: no link lines
  s.stations = {mld, fresh};
  s.errors = {"iw dev: timed out", "second"};
  EXPECT_EQ(summary_text(s),
            "\n"
            "02:00:00:00:00:01 wlan0 [MLO] sig -48 dBm  tx 120.25 Mb/s  rx 8 Mb/s  retry 3.5%\n"
            "    link 2 6G   sig -55  tx 100 Mb/s  retry 0%\n"
            "    link 0 -    sig -  tx - Mb/s  retry -%\n"
            "02:00:00:00:00:02 wlan1 [MLO] sig - dBm  tx - Mb/s  rx - Mb/s  retry -%\n"
            "! iw dev: timed out\n"
            "! second\n");
}

}  // namespace
}  // namespace corvane
