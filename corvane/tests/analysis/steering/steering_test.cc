/*
 * Checks when a client is advised to move to another link of its interface, which link is picked
 * and what the advice says. The suggestion tests start from a setup that yields exactly one
 * result, from a busy 5 GHz link 0 to a quiet 6 GHz link 1, and then change conditions to see it
 * vanish or move. Expected values across the tests rest on the signals, noise and loads set in the
 * helpers. Operating classes are also checked directly, since they become part of the neighbour
 * text.
 */
#include "steering.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvane {
namespace {

// The channel stays unset here, so a caller that expects one in the neighbour text has to fill it
// in.
Radio radio(std::optional<uint32_t> link, const char* band, uint32_t freq, uint32_t width,
            std::optional<double> busy, const char* addr) {
  Radio r;
  r.iface = "wlan0";
  r.phy = "phy0";
  r.link = link;
  r.band = band;
  r.freq = freq;
  r.width = width;
  r.busy_pct = busy;
  r.addr = addr;
  // With the link signal of -58 this gives the SNR in the reason texts: -58 - (-92) = 34 dB.
  r.noise = -92;
  return r;
}

// A busy 5 GHz link 0, a quiet 6 GHz link 1 and a 5 GHz link 2, plus a
// radio of another interface that must never be a target.
std::vector<Radio> base_radios() {
  std::vector<Radio> rs = {
      radio(0, "5G", 5180, 80, 72.0, "02:00:00:00:00:10"),
      radio(1, "6G", 6135, 320, 10.0, "02:00:00:00:00:11"),
      radio(2, "5G", 5745, 80, 20.0, "02:00:00:00:00:12"),
  };
  rs[1].channel = 37;
  rs[2].channel = 149;
  // At 1% busy this radio would beat link 1 at 10% if interfaces were not compared.
  Radio other = radio(3, "6G", 5955, 160, 1.0, "02:00:00:00:00:13");
  other.iface = "wlan1";
  rs.push_back(other);
  return rs;
}

// The two signals fall on different sides of the SNR gate, so a mix-up shows: against -92 noise
// the link's -58 gives 34 dB and passes, the station's -70 gives 22 dB and fails.
Station base_station(const char* proto = "be") {
  Station s;
  s.mac = "a4:83:e7:00:00:01";
  s.iface = "wlan0";
  StationLink l;
  l.id = 0;
  l.stats.signal = -58;
  s.links.push_back(l);
  s.stats.signal = -70;
  Rate rate;
  rate.proto = proto;
  s.stats.tx_rate = rate;
  return s;
}

// The default state knows of no earlier steer, so the cooldown left is 0 whatever the time is.
std::vector<SteerSuggestion> run(const Station& s, const std::vector<Radio>& radios,
                                 const SteerState& state = {}, double now = 1000.0) {
  std::vector<Station> stations = {s};
  return build_steer_suggestions(state, stations, radios, now);
}

TEST(Steering, WorkedExample) {
  EXPECT_TRUE(run(base_station("ax"), base_radios()).empty())
      << "6 GHz needs 802.11be and link 2 is not of a higher band";

  auto out = run(base_station("be"), base_radios());
  ASSERT_EQ(out.size(), 1u);
  const SteerSuggestionDoc& d = out[0].doc;
  EXPECT_EQ(d.mac, "a4:83:e7:00:00:01");
  EXPECT_EQ(d.iface, "wlan0");
  EXPECT_EQ(d.reason, "5G link is 72% busy, 6G link only 10%; client SNR 34 dB, 802.11be");
  // The third field is the operating class, 137 for 6135 MHz at 320 MHz width as in the class
  // table below; the fourth is the radio's channel.
  EXPECT_EQ(d.neighbor, "02:00:00:00:00:11,0x0000,137,37,15");
  EXPECT_EQ(d.confidence, "low");
  EXPECT_EQ(d.from_band, "5G");
  EXPECT_EQ(d.to_band, "6G");
  EXPECT_EQ(d.from_link, 0u);
  EXPECT_EQ(d.to_link, 1u);
  EXPECT_EQ(d.cooldown_left_s, 0.0);
  EXPECT_EQ(out[0].action.iface, "wlan0");
  EXPECT_EQ(out[0].action.mac, "a4:83:e7:00:00:01");
  EXPECT_EQ(out[0].action.neighbor, d.neighbor);
}

TEST(Steering, GatesAndTargetChoice) {
  using Mutate = std::function<void(Station&, std::vector<Radio>&)>;
  // Rows change the base setup, which by itself suggests link 1. The limits themselves pass: 60.0
  // busy but not 59.9, 25 dB but not 24, a target at 30.0 but not 30.1.
  struct Case {
    const char* name;
    Mutate mutate;
    std::optional<uint32_t> to_link;  // none: no suggestion
  } cases[] = {
      {"base", [](Station&, std::vector<Radio>&) {}, 1},
      {"mlo station", [](Station& s, std::vector<Radio>&) { s.mlo = true; }, std::nullopt},
      {"two links",
       [](Station& s, std::vector<Radio>&) {
         // The station is not marked as mlo, so the second link alone rules it out.
         s.links.push_back(s.links[0]);
         s.links[1].id = 2;
       },
       std::nullopt},
      {"link id of no radio", [](Station& s, std::vector<Radio>&) { s.links[0].id = 7; },
       std::nullopt},
      {"no link, several radios", [](Station& s, std::vector<Radio>&) { s.links.clear(); },
       std::nullopt},
      {"only radio without link id is current, no target",
       [](Station& s, std::vector<Radio>& rs) {
         s.links[0].id = 7;
         rs.resize(1);
         rs[0].link.reset();
       },
       std::nullopt},
      {"no link, the one radio", [](Station& s, std::vector<Radio>& rs) {
         s.links.clear();
         rs.resize(1);
       },
       std::nullopt},
      {"busy 59.9", [](Station&, std::vector<Radio>& rs) { rs[0].busy_pct = 59.9; }, std::nullopt},
      {"busy 60.0", [](Station&, std::vector<Radio>& rs) { rs[0].busy_pct = 60.0; }, 1},
      {"busy absent", [](Station&, std::vector<Radio>& rs) { rs[0].busy_pct.reset(); },
       std::nullopt},
      // Link signal -58 against noise -92 is 34 dB; -67 gives 25, -68 gives 24.
      {"snr 25", [](Station& s, std::vector<Radio>&) { s.links[0].stats.signal = -67; }, 1},
      {"snr 24", [](Station& s, std::vector<Radio>&) { s.links[0].stats.signal = -68; },
       std::nullopt},
      {"station signal when the link has none (-70: 22 dB)",
       [](Station& s, std::vector<Radio>&) { s.links[0].stats.signal.reset(); }, std::nullopt},
      {"station signal when the link has none (-60: 32 dB)",
       [](Station& s, std::vector<Radio>&) {
         // The station-wide signal stands in for the missing one: -60 - (-92) = 32 dB, above the
         // 25 dB needed.
         s.links[0].stats.signal.reset();
         s.stats.signal = -60;
       },
       1},
      {"no signal at all",
       [](Station& s, std::vector<Radio>&) {
         s.links[0].stats.signal.reset();
         s.stats.signal.reset();
       },
       std::nullopt},
      {"current radio without noise", [](Station&, std::vector<Radio>& rs) { rs[0].noise.reset(); },
       std::nullopt},
      {"target at 30.0", [](Station&, std::vector<Radio>& rs) { rs[1].busy_pct = 30.0; }, 1},
      {"target at 30.1", [](Station&, std::vector<Radio>& rs) { rs[1].busy_pct = 30.1; },
       std::nullopt},
      {"target without busy", [](Station&, std::vector<Radio>& rs) { rs[1].busy_pct.reset(); },
       std::nullopt},
      {"target without address", [](Station&, std::vector<Radio>& rs) { rs[1].addr.reset(); },
       std::nullopt},
      {"target without frequency", [](Station&, std::vector<Radio>& rs) { rs[1].freq.reset(); },
       std::nullopt},
      {"target without link id", [](Station&, std::vector<Radio>& rs) { rs[1].link.reset(); },
       std::nullopt},
      {"6G target with the current link id",
       [](Station&, std::vector<Radio>& rs) { rs[1].link = 0; }, std::nullopt},
      {"two targets, the quieter wins",
       [](Station&, std::vector<Radio>& rs) {
         // The copy comes last in the list, so link 5 can win only by its load, 12% against 25%,
         // not by its position.
         rs[1].busy_pct = 25.0;
         Radio quiet = rs[1];
         quiet.link = 5;
         quiet.busy_pct = 12.0;
         rs.push_back(quiet);
       },
       5},
      {"two equally quiet targets, the first wins",
       [](Station&, std::vector<Radio>& rs) {
         // The load has to be set before the copy is taken, or the two would differ. On a tie the
         // earlier radio is kept, so only a strictly lower load may replace the pick.
         rs[1].busy_pct = 12.0;
         Radio same = rs[1];
         same.link = 5;
         rs.push_back(same);
       },
       1},
      {"ax client from 2.4 GHz to 5 GHz",
       [](Station& s, std::vector<Radio>& rs) {
         // Link 1 is quieter, 10% against 20%, but 6 GHz needs an 802.11be client, so link 2 is
         // taken.
         s.stats.tx_rate->proto = "ax";
         rs[0].band = "2.4G";
       },
       2},
      {"n client from 2.4 GHz", [](Station& s, std::vector<Radio>& rs) {
         s.stats.tx_rate->proto = "n";
         rs[0].band = "2.4G";
       },
       std::nullopt},
      {"client without tx rate is legacy", [](Station& s, std::vector<Radio>& rs) {
         s.stats.tx_rate.reset();
         rs[0].band = "2.4G";
       },
       std::nullopt},
      // Only a target that beacons: not one in its availability check or down.
      {"target in its CAC", [](Station&, std::vector<Radio>& rs) { rs[1].hostapd_state = "DFS"; },
       std::nullopt},
      {"target disabled, the next one taken",
       [](Station&, std::vector<Radio>& rs) {
         // With the current radio on 2.4 GHz, the 5 GHz link 2 counts as a higher band and is left
         // as a target once link 1 drops out.
         rs[0].band = "2.4G";
         rs[1].hostapd_state = "DISABLED";
         rs[2].hostapd_state = "ENABLED";
       },
       2},
      {"target enabled", [](Station&, std::vector<Radio>& rs) { rs[1].hostapd_state = "ENABLED"; }, 1},
      {"current radio without band ranks lowest", [](Station&, std::vector<Radio>& rs) {
         rs[0].band.reset();
       },
       1},
  };
  for (const Case& c : cases) {
    // Fresh objects for each row keep one mutation from reaching the next.
    Station s = base_station();
    std::vector<Radio> rs = base_radios();
    c.mutate(s, rs);
    auto out = run(s, rs);
    if (!c.to_link) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].doc.to_link, *c.to_link) << c.name;
  }
}

TEST(Steering, ReasonTextsAndConfidence) {
  Station s = base_station("ax");
  std::vector<Radio> rs = base_radios();
  rs[0].band = "2.4G";
  rs[0].busy_pct = 62.5;  // exact halves go to the even neighbour
  // The value 62.5 tells this rounding from half up, which would print 63, and 13.5 tells it from
  // cutting off, which would print 13.
  rs[2].busy_pct = 13.5;
  auto out = run(s, rs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].doc.reason, "2.4G link is 62% busy, 5G link only 14%; client SNR 34 dB, 802.11ax");
  EXPECT_EQ(out[0].doc.confidence, "medium");
  EXPECT_EQ(out[0].doc.neighbor, "02:00:00:00:00:12,0x0000,128,149,14");
}

TEST(Steering, OperatingClassTable) {
  // Width can outrank frequency: 5180 at 320 MHz still gives 137. A missing width gives the 20 MHz
  // class, so 5260 yields 118 like 5320. 5250 belongs with neither 5240 nor 5260 and gets 125, as
  // 5745 does at 20 MHz.
  struct Case {
    uint32_t freq;
    std::optional<uint32_t> width;
    uint32_t want;
  } cases[] = {
      {5745, 80, 128}, {5955, 160, 134}, {5180, 20, 115}, {5500, 40, 122}, {6135, 320, 137},
      {5260, std::nullopt, 118}, {5240, 40, 116}, {5320, 20, 118}, {5720, 20, 121},
      {5745, 20, 125}, {5745, 40, 126}, {5925, 20, 131}, {5955, 40, 132}, {5955, 80, 133},
      {5500, 160, 129}, {5180, 320, 137}, {5250, 20, 125},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(operating_class(c.freq, c.width), c.want) << c.freq << " " << c.width.value_or(0);
  }
}

TEST(Steering, NeighborTextLowerCasesTheAddress) {
  std::vector<Radio> rs = base_radios();
  rs[1].addr = "AA:BB:CC:DD:EE:FF";
  rs[1].freq = 5955;
  rs[1].width = 20;
  auto out = run(base_station(), rs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].doc.neighbor, "aa:bb:cc:dd:ee:ff,0x0000,131,37,15");

  // A target without a channel is still suggested, and the channel field then reads 0.
  rs[1].channel.reset();
  out = run(base_station(), rs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].doc.neighbor, "aa:bb:cc:dd:ee:ff,0x0000,131,0,15");
}

TEST(Steering, CooldownLeft) {
  // The time left is 600 minus the seconds since the last steer, rounded to whole seconds and kept
  // from going below 0: 100.4 ago leaves 499.6, given as 500, 100.6 ago leaves 499.4, given as
  // 499, and 900 ago gives 0.
  struct Case {
    std::optional<double> ago;
    double want;
  } cases[] = {
      {std::nullopt, 0.0}, {100.4, 500.0}, {100.6, 499.0}, {0.0, 600.0},
      {600.0, 0.0},        {900.0, 0.0},
  };
  for (const Case& c : cases) {
    SteerState st;
    const double now = 50000.0;
    if (c.ago) st.last_steer["a4:83:e7:00:00:01"] = now - *c.ago;
    // Another station's steer must not count: the row without an own steer expects 0, not 600.
    st.last_steer["other"] = now;
    auto out = run(base_station(), base_radios(), st, now);
    // A running cooldown is reported but does not hold the suggestion back.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].doc.cooldown_left_s, c.want) << c.ago.value_or(-1);
  }
}

TEST(Steering, OneEntryPerStationInStationOrder) {
  Station a = base_station();
  Station b = base_station();
  b.mac = "a4:83:e7:00:00:02";
  Station mlo = base_station();
  mlo.mac = "a4:83:e7:00:00:03";
  mlo.mlo = true;
  Station other_iface = base_station();
  other_iface.mac = "a4:83:e7:00:00:04";
  other_iface.iface = "wlan9";
  // Results follow this order, not the addresses, so b comes out before a. The mlo station and the
  // one on wlan9, which has no radio, leave no entry.
  std::vector<Station> stations = {b, mlo, other_iface, a};
  std::vector<Radio> rs = base_radios();
  auto out = build_steer_suggestions(SteerState{}, stations, rs, 0.0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].doc.mac, "a4:83:e7:00:00:02");
  EXPECT_EQ(out[1].doc.mac, "a4:83:e7:00:00:01");
}

}  // namespace
}  // namespace corvane
