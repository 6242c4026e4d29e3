/*
 * Checks how the planner turns radios, scan results and survey data into one plan per physical
 * radio. The first tests feed the pure steps directly: summarising the neighbours of a 20 MHz bin,
 * scoring bins, measuring the usable width around the primary, and dropping own or stale scan
 * entries. The later tests run plan_channels over whole inputs, so the same steps are seen
 * chained: radios are merged, bins are laid out from the centre frequency, neighbours fill them,
 * and width, score and puncturing advice follow. Time is passed in as a plain number, which keeps
 * the scan ages exact.
 */
#include "planner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_writer.h"
#include "planner_internal.h"
#include "util.h"

namespace corvane {
namespace {

// The default address is shared by every entry that does not name one. That is harmless where
// neighbours are only counted, because two entries with the same address still count as two.
// Leaving the age unset means the entry is never dropped as too old.
ScanBss bss(uint32_t freq, double signal, std::string bssid = "0a:00:00:00:00:01",
            std::optional<uint64_t> age_ms = std::nullopt) {
  ScanBss b;
  b.bssid = std::move(bssid);
  b.freq = freq;
  b.signal = signal;
  b.last_seen_ms = age_ms;
  return b;
}

// The kind is fixed to "AP", which matters when several interfaces show one radio, since an AP
// interface wins there. The band follows from the frequency, so the two cannot disagree. Tests set
// stations, addresses, a second centre or a puncturing bitmap afterwards when they need them.
Radio radio(std::string iface, std::optional<std::string> phy, std::optional<uint32_t> link,
            uint32_t freq, uint32_t width, std::optional<uint32_t> center1) {
  Radio r;
  r.iface = std::move(iface);
  r.phy = std::move(phy);
  r.link = link;
  r.kind = "AP";
  r.freq = freq;
  r.band = band_label(std::optional<uint32_t>(freq));
  r.width = width;
  r.center1 = center1;
  return r;
}

// The expected loads fit ((signal + 95) / 35) squared, held between 0 and 1 per neighbour, summed,
// and given to two decimals. At -82 dBm that is (13/35)^2 = 0.138, so 0.14, and the bin turns
// busy; at -83 dBm it stays free. Two neighbours at -60 and -40 both reach the cap and add up to
// 2.0, so the load of a bin is not itself limited to 1. A signal that is not a number still counts
// as a neighbour but gives no load and cannot become the strongest.
TEST(NeighbourSummary, CountsStrongestLoadAndBusy) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    uint32_t bin;
    double span;
    std::vector<ScanBss> neighbours;
    uint64_t count;
    std::optional<double> strongest;
    double load;
    bool busy;
  } cases[] = {
      {"none", 5200, 10.0, {}, 0, std::nullopt, 0.0, false},
      {"weak and strong", 5200, 10.0, {bss(5200, -96.0), bss(5200, -50.0)}, 2, -50.0, 1.0, true},
      // (12/35)^2 = 0.1176
      {"one at -83", 5200, 10.0, {bss(5200, -83.0)}, 1, -83.0, 0.12, false},
      {"busy threshold", 5200, 10.0, {bss(5200, -82.0)}, 1, -82.0, 0.14, true},
      {"two at -60 add up", 5200, 10.0, {bss(5200, -60.0), bss(5200, -40.0)}, 2, -40.0, 2.0, true},
      // A difference of exactly the span does not count.
      {"5 GHz neighbours", 5200, 10.0, {bss(5200, -70.0), bss(5210, -40.0), bss(5190, -40.0)}, 1,
       -70.0, 0.51, true},
      {"2.4 GHz neighbours", 2437, 15.0,
       {bss(2427, -90.0), bss(2447, -90.0), bss(2422, -40.0), bss(2452, -40.0)}, 2, -90.0, 0.04,
       false},
      {"signal not a number", 5200, 10.0, {bss(5200, nan), bss(5200, -95.0)}, 2, -95.0, 0.0,
       false},
  };
  for (const Case& c : cases) {
    NeighbourSummary s = neighbour_summary(c.bin, true, c.neighbours, c.span);
    EXPECT_EQ(s.freq, c.bin) << c.name;
    EXPECT_EQ(s.neighbors, c.count) << c.name;
    EXPECT_EQ(s.strongest, c.strongest) << c.name;
    EXPECT_DOUBLE_EQ(s.load, c.load) << c.name;
    EXPECT_EQ(s.busy, c.busy) << c.name;
    EXPECT_TRUE(s.primary) << c.name;
  }
}

// An empty bin has no strongest signal, and the JSON must say null rather than a number that could
// be read as a level. The load keeps its decimal point even at zero.
TEST(NeighbourSummary, JsonOfEmptyBin) {
  JsonWriter w;
  write_json(w, neighbour_summary(5180, false, {}, 10.0));
  EXPECT_EQ(w.str(),
            "{\"freq\":5180,\"neighbors\":0,\"strongest\":null,\"load\":0.0,\"busy\":false,"
            "\"primary\":false}");
}

// The busy fraction is busy time over active time of one frequency. Zero active time, a missing
// busy time or an unlisted frequency all give 0.0, so a score never depends on a division by zero.
// The result is not capped: 3000 ms busy in 2000 ms active gives 1.5.
TEST(Scores, SurveyFractionFromFirstMatchingEntry) {
  auto entry = [](uint32_t f, std::optional<uint64_t> active, std::optional<uint64_t> busy) {
    SurveyEntry e;
    e.freq = f;
    e.active_ms = active;
    e.busy_ms = busy;
    return e;
  };
  std::vector<SurveyEntry> survey = {entry(5180, 1000, 300), entry(5180, 1000, 900),
                                     entry(5200, 0, 10), entry(5220, 1000, std::nullopt),
                                     entry(5240, 2000, 3000)};
  EXPECT_DOUBLE_EQ(survey_busy_fraction(survey, 5180), 0.3);
  EXPECT_EQ(survey_busy_fraction(survey, 5200), 0.0);
  EXPECT_EQ(survey_busy_fraction(survey, 5220), 0.0);
  EXPECT_DOUBLE_EQ(survey_busy_fraction(survey, 5240), 1.5);
  EXPECT_EQ(survey_busy_fraction(survey, 5260), 0.0);

  // The first entry of a frequency decides even when it is unusable.
  std::vector<SurveyEntry> shadowed = {entry(5180, 0, 0), entry(5180, 1000, 500)};
  EXPECT_EQ(survey_busy_fraction(shadowed, 5180), 0.0);

  // Load 0.25 plus busy 0.3 make 0.55; the other bins add their load only.
  NeighbourSummary quarter;
  quarter.freq = 5180;
  quarter.load = 0.25;
  NeighbourSummary other;
  other.freq = 5200;
  other.load = 0.1;
  std::vector<NeighbourSummary> bins = {quarter};
  EXPECT_DOUBLE_EQ(score_bins(bins, survey), 0.55);
  // The second bin sits on 5200, whose survey entry has no active time, so it contributes 0.1 and
  // nothing more: 0.55 + 0.1 = 0.65. With an empty survey only the loads remain, 0.25 + 0.1 =
  // 0.35.
  bins.push_back(other);
  EXPECT_DOUBLE_EQ(score_bins(bins, survey), 0.65);
  EXPECT_DOUBLE_EQ(score_bins(bins, {}), 0.35);
}

// The width grows from the primary's own 20 MHz by doubling to the aligned block that contains it,
// and stops at the first block with a busy bin that is not punctured. In "B.P." the pair of bins 2
// and 3 is free but the block of four holds the busy bin 0, so 40 remains. Punctured bins inside
// the block are then subtracted: "P..X" is 80 - 20 = 60. With no primary or a busy one the answer
// falls back to 20.
TEST(ClearWidth, AlignedFreeBlocksAroundThePrimary) {
  struct Case {
    const char* name;
    // One letter per bin: '.' free, 'B' busy, 'P' primary, 'Q' busy primary,
    // 'X' punctured, 'Y' punctured and busy.
    const char* bins;
    uint32_t want;
  } cases[] = {
      {"80: busy, free, primary, free", "B.P.", 40},
      {"80: all free", "P...", 80},
      {"160: only the primary's partner busy", "..P B....", 20},
      {"160: all free, primary in the upper half", ".....P..", 160},
      {"160: busy in the other half", "P..B....", 40},
      {"160: busy in the other 80", "P...B...", 80},
      {"no primary", "....", 20},
      {"busy primary", "Q...", 20},
      {"single bin", "P", 20},
      {"three bins: no aligned 80", "P..", 40},
      {"320: all free", "P...............", 320},
      // A punctured bin is not usable, and when busy it stops nothing.
      {"80: one punctured, nothing busy", "P..X", 60},
      {"80: the busy bin is the punctured one", "P..Y", 60},
      {"80: another bin busy", "P.BX", 40},
      {"160: punctured pair in the upper half", "P.....YX", 120},
      {"160: punctured in the lower half, busy above", "P..X..B.", 60},
      {"320: upper quarter punctured", "P...........YXXX", 240},
  };
  for (const Case& c : cases) {
    std::vector<NeighbourSummary> bins;
    uint32_t punctured = 0;
    for (const char* p = c.bins; *p; ++p) {
      // Spaces in the patterns only separate groups for the reader; they must not use up a bin
      // index.
      if (*p == ' ') continue;
      NeighbourSummary s;
      s.busy = *p == 'B' || *p == 'Q' || *p == 'Y';
      s.primary = *p == 'P' || *p == 'Q';
      // The bit number is the index the bin is about to get, so this has to run before the push.
      // Bit 0 is therefore the lowest bin, as in "P..X", which yields 0x8.
      if (*p == 'X' || *p == 'Y') punctured |= uint32_t{1} << bins.size();
      bins.push_back(s);
    }
    EXPECT_EQ(clear_width(bins, punctured), c.want) << c.name;
  }
}

// The radio's address is given in upper case and the scan's in lower case, so own addresses have
// to be normalised before the lookup or the AP would count itself as a neighbour. The age limit is
// inclusive: 900000 ms is kept, 900001 ms is not.
TEST(Neighbours, OwnBssidsAndAge) {
  std::vector<Radio> radios = {radio("wlan0", "phy0", 0, 5180, 80, 5210)};
  radios[0].addr = "02:AA:BB:CC:DD:EE";
  auto own = own_bssids(radios);
  EXPECT_TRUE(own.contains("02:aa:bb:cc:dd:ee"));
  EXPECT_FALSE(keep_neighbour(own, bss(5180, -50, "02:aa:bb:cc:dd:ee")));
  EXPECT_TRUE(keep_neighbour(own, bss(5180, -50, "02:aa:bb:cc:dd:ef")));
  EXPECT_TRUE(keep_neighbour(own, bss(5180, -50, "0a:00:00:00:00:01", 900000)));
  EXPECT_FALSE(keep_neighbour(own, bss(5180, -50, "0a:00:00:00:00:01", 900001)));
}

// The view goes in by address, so it has to stay alive until plan_channels returns. A null view
// stands for "no scan yet" and leads to a note and an empty scan age, not to an error.
PlanInput input(const std::vector<Radio>& radios, double now = 10000.0,
                const NeighbourView* view = nullptr) {
  return PlanInput{.radios = radios, .now = now, .neighbours = view};
}

TEST(Planner, NoRadios) {
  std::vector<Radio> none;
  Plan p = plan_channels(input(none));
  EXPECT_EQ(p.ts, 10000.0);
  EXPECT_EQ(p.scan_age_s, std::nullopt);
  ASSERT_EQ(p.notes.size(), 1u);
  EXPECT_EQ(p.notes[0],
            "no scan data yet; the AP radio does not scan by itself - trigger a scan (control) or "
            "rely on hostapd ACS");
  EXPECT_TRUE(p.links.empty());

  JsonWriter w;
  write_json(w, p);
  EXPECT_EQ(w.str(),
            "{\"ts\":10000.0,\"scan_age_s\":null,\"notes\":[\"no scan data yet; the AP radio does "
            "not scan by itself - trigger a scan (control) or rely on hostapd ACS\"],\"links\":[]}");
}

// With no radios in the input, the notes can come from the scan age alone. The limit of 600 s is
// itself still accepted, and a scan stamped later than now, as with 10500 against 10000, gives age
// 0 instead of a negative one.
TEST(Planner, ScanAge) {
  struct Case {
    double last_scan;
    double age;
    bool note;
  } cases[] = {{10000.0 - 601.0, 601.0, true}, {10000.0 - 600.0, 600.0, false},
               {10500.0, 0.0, false}};
  std::vector<Radio> none;
  for (const Case& c : cases) {
    NeighbourView view;
    view.last_scan = c.last_scan;
    Plan p = plan_channels(input(none, 10000.0, &view));
    EXPECT_EQ(p.scan_age_s, c.age);
    if (c.note) {
      EXPECT_EQ(p.notes, std::vector<std::string>{"scan data is older than 10 minutes"});
    } else {
      // The streamed text is evaluated only when the check fails, so notes[0] is not read from an
      // empty vector.
      EXPECT_TRUE(p.notes.empty()) << p.notes[0];
    }
  }
}

std::vector<std::string> planned(const Plan& p) {
  std::vector<std::string> out;
  for (const LinkPlan& l : p.links) out.push_back(l.iface);
  return out;
}

// The link number plays no part in the merging: ap_link2 and ap_nolink fall into the same group as
// ap_big because phy and channel agree. Radios without a phy cannot be shown to be the same
// hardware, so nophy_a and nophy_b stay apart despite equal channels. A missing kind does not
// count as AP, hence nokind loses to ap_phy1 even with 9 stations.
TEST(Planner, OneLinkPlanPerRadio) {
  // The interfaces and links that show one radio (one phy, one channel)
  // merge: the AP interface wins over a busier non-AP one, and among AP
  // interfaces the one with most stations; input order is kept.
  Radio mon = radio("mon0", "phy0", 1, 5180, 20, std::nullopt);
  mon.kind = "monitor";
  mon.stations = 5;
  Radio ap_small = radio("ap_small", "phy0", 1, 5180, 20, std::nullopt);
  ap_small.stations = 1;
  Radio ap_big = radio("ap_big", "phy0", 1, 5180, 20, std::nullopt);
  ap_big.stations = 3;
  Radio other_link = radio("ap_link2", "phy0", 2, 5180, 20, std::nullopt);
  Radio no_link = radio("ap_nolink", "phy0", std::nullopt, 5180, 20, std::nullopt);
  Radio no_phy_a = radio("nophy_a", std::nullopt, 1, 5180, 20, std::nullopt);
  Radio no_phy_b = radio("nophy_b", std::nullopt, 1, 5180, 20, std::nullopt);
  Radio no_kind = radio("nokind", "phy1", 0, 5180, 20, std::nullopt);
  no_kind.kind.reset();
  no_kind.stations = 9;
  Radio ap_phy1 = radio("ap_phy1", "phy1", 0, 5180, 20, std::nullopt);

  std::vector<Radio> radios = {mon,      ap_small, ap_big,  other_link, no_link,
                               no_phy_a, no_phy_b, no_kind, ap_phy1};
  Plan p = plan_channels(input(radios));
  EXPECT_EQ(planned(p), (std::vector<std::string>{"ap_big", "nophy_a", "nophy_b", "ap_phy1"}));
}

// The channel has to be part of the grouping, as one phy can carry several radios on different
// bands. A plan takes the position of the winning entry, not of the first in its group: mld1/1
// comes last although mld0/0, on the same channel, opens the list. With equal station counts the
// earlier entry wins, as wlan0 does over wlan0-1.
TEST(Planner, EveryRadioOfOneWiphyIsPlanned) {
  struct Case {
    const char* name;
    std::vector<Radio> radios;
    std::vector<std::string> want;  // "iface/link" of each link plan
  } cases[] = {
      {"three single-link APs, one per band",
       {radio("wlan0", "phy0", std::nullopt, 6195, 320, 6265), radio("wlan1", "phy0", std::nullopt, 5180, 80, 5210),
        radio("wlan2", "phy0", std::nullopt, 2437, 20, 2437)},
       {"wlan0/-", "wlan1/-", "wlan2/-"}},
      // Link 0 and link 1 lie on other bands in each MLD; the two 5 GHz links
      // are one radio, shown through the MLD with the client.
      {"two AP MLDs",
       {radio("mld0", "phy0", 0, 5180, 80, 5210), radio("mld0", "phy0", 1, 6135, 320, 6105),
        radio("mld1", "phy0", 0, 2437, 20, 2437), radio("mld1", "phy0", 1, 5180, 80, 5210)},
       {"mld0/1", "mld1/0", "mld1/1"}},
      {"a phy per band",
       {radio("wlan0", "phy0", std::nullopt, 2437, 20, 2437), radio("wlan0-1", "phy0", std::nullopt, 2437, 20, 2437),
        radio("wlan1", "phy1", std::nullopt, 5180, 80, 5210), radio("wlan2", "phy2", std::nullopt, 6135, 320, 6105)},
       {"wlan0/-", "wlan1/-", "wlan2/-"}},
  };
  // One station tips the shared 5 GHz radio towards mld1; without it the tie would go to mld0/0.
  cases[1].radios[3].stations = 1;
  for (const Case& c : cases) {
    Plan p = plan_channels(input(c.radios));
    std::vector<std::string> got;
    for (const LinkPlan& l : p.links) got.push_back(l.iface + "/" + (l.link ? std::to_string(*l.link) : "-"));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Planner, RadiosWithoutFrequencyOrWidthAreNotPlanned) {
  std::vector<Radio> radios = {radio("a", "phy0", 0, 5180, 20, std::nullopt),
                               radio("b", "phy0", 1, 5180, 20, std::nullopt)};
  radios[0].freq.reset();
  radios[1].width.reset();
  Plan p = plan_channels(input(radios));
  EXPECT_TRUE(p.links.empty());
  EXPECT_EQ(p.notes.size(), 1u) << "no note for skipped radios";
}

// Bins start at center1 - width/2 + 10 and step by 20, so 80 MHz around 5210 begins at 5210 - 40 +
// 10 = 5180. The primary may lie anywhere among them, as 5260 does in the 160 MHz case. Without a
// centre the layout is unknown and the primary alone is used, which limits the clear width to 20.
TEST(Planner, BinsOfTheCurrentChannel) {
  struct Case {
    uint32_t freq;
    uint32_t width;
    std::optional<uint32_t> center1;
    std::vector<uint32_t> bins;
    uint32_t clear;
  } cases[] = {
      {5180, 80, 5210, {5180, 5200, 5220, 5240}, 80},
      {5260, 160, 5250, {5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320}, 160},
      {5180, 160, std::nullopt, {5180}, 20},
      {5180, 20, 5180, {5180}, 20},
      {5200, 40, 5190, {5180, 5200}, 40},
      // Wider than any real channel: only the primary is looked at.
      {5180, 4294967295u, 5210, {5180}, 20},
  };
  for (const Case& c : cases) {
    std::vector<Radio> radios = {radio("wlan0", "phy0", 0, c.freq, c.width, c.center1)};
    Plan p = plan_channels(input(radios));
    ASSERT_EQ(p.links.size(), 1u);
    const LinkPlan& l = p.links[0];
    std::vector<uint32_t> got;
    for (const auto& b : l.bins) {
      got.push_back(b.freq);
      EXPECT_EQ(b.primary, b.freq == c.freq);
    }
    EXPECT_EQ(got, c.bins) << c.width;
    EXPECT_EQ(l.clear_mhz, c.clear) << c.width;
    EXPECT_EQ(l.current_score, 0.0);
  }
}

// The width of 160 is the total of both segments, so each centre contributes four bins, and these
// come out sorted by frequency whichever centre is given first. The neighbour on 5200 spoils only
// the lower segment.
TEST(Planner, EightyPlusEightyHasTheBinsOfBothSegmentsAndNoPuncturing) {
  std::vector<Radio> radios = {radio("wlan0", "phy0", std::nullopt, 5560, 160, 5530)};
  radios[0].center2 = 5210;  // the second segment may lie below the first
  NeighbourView view;
  view.last_scan = 1000.0;
  view.lists["wlan0"] = {bss(5200, -60.0)};
  PlanInput in = input(radios);
  in.neighbours = &view;
  Plan p = plan_channels(in);
  ASSERT_EQ(p.links.size(), 1u);
  const LinkPlan& l = p.links[0];
  std::vector<uint32_t> got;
  for (const auto& b : l.bins) got.push_back(b.freq);
  EXPECT_EQ(got, (std::vector<uint32_t>{5180, 5200, 5220, 5240, 5500, 5520, 5540, 5560}));
  EXPECT_TRUE(l.bins[7].primary);
  EXPECT_TRUE(l.bins[1].busy);
  EXPECT_EQ(l.clear_mhz, 80u);  // the primary's segment
  // No 802.11be pattern exists for two segments.
  EXPECT_EQ(l.puncture, std::nullopt);
  EXPECT_EQ(l.puncture_note, std::nullopt);
}

// Bits 6 and 7 are the two highest of eight free bins, so 160 - 40 = 120 MHz remain usable.
TEST(Planner, PuncturingInPlaceCountsInTheUsableWidth) {
  std::vector<Radio> radios = {radio("wlan0", "phy0", std::nullopt, 5180, 160, 5250)};
  radios[0].punct = 0xc0;
  Plan p = plan_channels(input(radios));
  ASSERT_EQ(p.links.size(), 1u);
  EXPECT_EQ(p.links[0].clear_mhz, 120u);
}

// Both links read the one list stored under their interface name, and each bin picks what lies
// close enough to it. Own addresses are gathered over all radios, which is why the 2.4 GHz address
// is dropped even when heard on 5200. The list of wlan9 belongs to no planned radio and must not
// leak in.
TEST(Planner, NeighboursOfTheLink) {
  std::vector<Radio> radios = {radio("wlan0", "phy0", 0, 5180, 80, 5210),
                               radio("wlan0", "phy0", 1, 2437, 20, 2437)};
  radios[0].addr = "02:00:00:00:00:AA";
  radios[1].addr = "02:00:00:00:00:BB";
  NeighbourView view;
  view.last_scan = 9990.0;
  view.lists["wlan0"] = {
      bss(5180, -40.0, "02:00:00:00:00:aa"),             // our own 5 GHz BSS
      bss(5200, -40.0, "02:00:00:00:00:bb"),             // our own 2.4 GHz BSS, seen on 5 GHz
      bss(5220, -60.0, "0a:00:00:00:00:01", 900000),     // just young enough
      bss(5240, -60.0, "0a:00:00:00:00:02", 900001),     // too old
      bss(2442, -60.0, "0a:00:00:00:00:03"),             // within 15 MHz of 2437
  };
  view.lists["wlan9"] = {bss(5180, -40.0, "0a:00:00:00:00:09")};
  Plan p = plan_channels(input(radios, 10000.0, &view));
  ASSERT_EQ(p.links.size(), 2u);
  const LinkPlan& five = p.links[0];
  EXPECT_EQ(five.bins[0].neighbors, 0u);
  EXPECT_EQ(five.bins[1].neighbors, 0u);
  EXPECT_EQ(five.bins[2].neighbors, 1u);
  EXPECT_EQ(five.bins[3].neighbors, 0u);
  EXPECT_DOUBLE_EQ(five.current_score, 1.0);
  const LinkPlan& two = p.links[1];
  ASSERT_EQ(two.bins.size(), 1u);
  EXPECT_EQ(two.bins[0].neighbors, 1u);
  EXPECT_EQ(*p.scan_age_s, 10.0);
}

// The two radios need different phys, since on one phy with the same channel they would merge into
// a single plan. The survey is looked up by interface: 250/1000 adds 0.25 to wlan0, while wlan1
// has no entry and stays at 0.
TEST(Planner, SurveyOfTheInterfaceEntersTheScore) {
  std::vector<Radio> radios = {radio("wlan0", "phy0", 0, 5180, 40, 5190),
                               radio("wlan1", "phy1", 0, 5180, 40, 5190)};
  SurveyMap survey;
  SurveyEntry e;
  e.freq = 5200;
  e.active_ms = 1000;
  e.busy_ms = 250;
  survey["wlan0"] = {e};
  PlanInput in{.radios = radios, .survey = survey, .now = 1.0};
  Plan p = plan_channels(in);
  ASSERT_EQ(p.links.size(), 2u);
  EXPECT_DOUBLE_EQ(p.links[0].current_score, 0.25);
  EXPECT_EQ(p.links[1].current_score, 0.0);
}

// The whole string is compared, so a renamed, moved or dropped key fails here. The busy bin 5220
// is index 2, hence bitmap 4; before puncturing just the primary's pair is clear (40), afterwards
// 80 - 20 = 60, a gain of 20. An empty channel map leaves the candidates empty and adds a note,
// but the puncturing advice is still worked out.
TEST(Planner, LinkPlanJsonKeyOrder) {
  std::vector<Radio> radios = {radio("wlan0", "phy0", 1, 5180, 80, 5210)};
  radios[0].channel = 36;
  NeighbourView view;
  view.last_scan = 9.5;
  view.lists["wlan0"] = {bss(5220, -50.0)};
  ChannelLists channels;  // no list for phy0
  PlanInput in{.radios = radios, .channels = channels, .now = 10.0, .neighbours = &view};
  JsonWriter w;
  write_json(w, plan_channels(in));
  EXPECT_EQ(
      w.str(),
      "{\"ts\":10.0,\"scan_age_s\":0.5,\"notes\":[\"wlan0: channel list of phy0 unavailable, only "
      "puncturing is evaluated\"],\"links\":[{\"iface\":\"wlan0\",\"link\":1,\"band\":\"5G\","
      "\"freq\":5180,\"channel\":36,\"width\":80,\"center1\":5210,\"bins\":["
      "{\"freq\":5180,\"neighbors\":0,\"strongest\":null,\"load\":0.0,\"busy\":false,\"primary\":"
      "true},"
      "{\"freq\":5200,\"neighbors\":0,\"strongest\":null,\"load\":0.0,\"busy\":false,\"primary\":"
      "false},"
      "{\"freq\":5220,\"neighbors\":1,\"strongest\":-50.0,\"load\":1.0,\"busy\":true,\"primary\":"
      "false},"
      "{\"freq\":5240,\"neighbors\":0,\"strongest\":null,\"load\":0.0,\"busy\":false,\"primary\":"
      "false}],"
      "\"clear_mhz\":40,\"current_score\":1.0,\"puncture\":{\"bitmap\":4,\"bitmap_hex\":\"0x4\","
      "\"clear_before_mhz\":40,\"clear_after_mhz\":60,\"gain_mhz\":20,\"punctured_freqs\":[5220]},"
      "\"puncture_note\":null,\"candidates\":[],\"recommend\":null}]}");
}

}  // namespace
}  // namespace corvane
