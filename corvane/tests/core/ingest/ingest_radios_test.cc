/*
 * Checks how the list of radios is put together: interfaces and their links become radios, survey
 * counters add noise and airtime shares, the hostapd status adds EHT and state, and the stations
 * add counts. build_radios keeps its survey base and history in objects the caller passes in, so a
 * test that wants shares calls it repeatedly with the same two. The later steps are called alone
 * on radios filled in by hand, mostly just with the interface and link that a status or station is
 * matched by.
 */
#include "ingest_radios.h"

#include <gtest/gtest.h>

#include "ingest_fixture.h"

namespace corvane {
namespace {

using testing::IngestRig;
using testing::make_iface;
using testing::make_link;
using testing::make_station;
using testing::make_survey;

// Links are added as 2, 0, 1 and must come out as radios 0, 1, 2. Each field falls back to the
// interface by itself, so a link that gives only some of them still yields a full radio.
TEST(BuildRadios, OnePerLinkInIdOrderWithFieldwiseFallback) {
  IwInterface ap = make_iface("wlan0", 1, 5180, 36, 80);
  ap.ssid = "home";
  ap.txpower = 23.0;
  ap.addr = "00:0c:43:00:00:00";
  ap.center1 = 5210;
  ap.center2 = 5530;
  ap.links[2] = make_link(5955, 1, 320);
  ap.links[0] = make_link(2412, 1, 20);
  ap.links[1] = make_link(std::nullopt, std::nullopt, 160);
  ap.links[2].addr = "00:0c:43:00:00:02";
  ap.links[2].txpower = 18.5;
  // An interface without links gives a single radio with no link id. Without a frequency it has no
  // band either, and no survey entry to take noise from.
  IwInterface sta = make_iface("wlan9", 2, std::nullopt);
  sta.kind = "managed";

  PrevSurveyMap prev;
  HistoryState h;
  std::vector<Radio> radios = build_radios(std::vector<IwInterface>{ap, sta}, SurveyMap{}, prev, h, 100.0);
  ASSERT_EQ(radios.size(), 4u);
  for (uint32_t id = 0; id < 3; ++id) {
    EXPECT_EQ(radios[id].iface, "wlan0");
    EXPECT_EQ(radios[id].link, id);
    EXPECT_EQ(radios[id].phy, "phy1");
    EXPECT_EQ(radios[id].ssid, "home");
    EXPECT_EQ(radios[id].kind, "AP");
    EXPECT_EQ(radios[id].center1, 5210u);  // no link has its own
  }
  EXPECT_EQ(radios[0].band, "2.4G");
  // Link 0 names neither power nor address, so both are the interface's; link 2 below has its own.
  EXPECT_EQ(radios[0].txpower, 23.0);
  EXPECT_EQ(radios[0].addr, "00:0c:43:00:00:00");
  // Link 1 has only a width: frequency and channel are the interface's.
  EXPECT_EQ(radios[1].freq, 5180u);
  EXPECT_EQ(radios[1].channel, 36u);
  EXPECT_EQ(radios[1].width, 160u);
  EXPECT_EQ(radios[1].band, "5G");
  EXPECT_EQ(radios[2].txpower, 18.5);
  EXPECT_EQ(radios[2].addr, "00:0c:43:00:00:02");
  EXPECT_EQ(radios[2].band, "6G");

  const Radio& plain = radios[3];
  EXPECT_EQ(plain.iface, "wlan9");
  EXPECT_EQ(plain.link, std::nullopt);
  EXPECT_EQ(plain.phy, "phy2");
  EXPECT_EQ(plain.kind, "managed");
  EXPECT_EQ(plain.freq, std::nullopt);
  EXPECT_EQ(plain.band, std::nullopt);
  EXPECT_EQ(plain.noise, std::nullopt);
  EXPECT_EQ(plain.history_key, std::nullopt);
  EXPECT_EQ(plain.eht, std::nullopt);
}

// Each share is the growth of its counter over the growth of the active time, in percent with one
// decimal. In the first case active grows by 200 ms and busy by 130 ms, which is 65.0. Without
// growth in the active time there is no share at all, while a counter that went back or was absent
// loses only its own.
TEST(SurveyShares, FromCounterDeltas) {
  struct Case {
    const char* name;
    SurveyEntry prev, cur;
    // The expected values stand as busy, transmit, receive, while make_survey takes receive before
    // transmit. The first case has 40 ms sent and 20 ms received in 200 ms, so 20.0 and 10.0. In
    // the last, 17 of 16 ms is 106.25, which rounds to 106.3 and is not cut to 100.
    std::optional<double> busy, tx, rx;
  } cases[] = {
      {"65 percent busy", make_survey(5180, true, -90, 200, 70, 10, 20), make_survey(5180, true, -90, 400, 200, 30, 60),
       65.0, 20.0, 10.0},
      {"active time did not grow", make_survey(5180, true, -90, 400, 70, 10, 20),
       make_survey(5180, true, -90, 400, 200, 30, 60), {}, {}, {}},
      {"active time went back", make_survey(5180, true, -90, 400, 70), make_survey(5180, true, -90, 10, 200), {}, {}, {}},
      {"busy went back", make_survey(5180, true, -90, 0, 500, 0, 0), make_survey(5180, true, -90, 1000, 100, 250, 333),
       {}, 33.3, 25.0},
      {"busy absent before", make_survey(5180, true, -90, 0, {}, 0, 0), make_survey(5180, true, -90, 3, 1, 0, 0), {},
       0.0, 0.0},
      {"no upper clamp, half rounds up", make_survey(5180, true, -90, 0, 0), make_survey(5180, true, -90, 16, 17),
       106.3, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh radio for each case, so a share left unset shows as absent and not as the value of
    // the case before.
    Radio r;
    apply_survey_shares(c.prev, c.cur, r);
    EXPECT_EQ(r.busy_pct, c.busy);
    EXPECT_EQ(r.tx_pct, c.tx);
    EXPECT_EQ(r.rx_pct, c.rx);
  }
}

TEST(BuildRadios, UsesOnlyTheInUseSurveyEntryOfTheRadioFrequency) {
  std::vector<IwInterface> ifs = {make_iface("wlan0", 0, 5180, 36, 80), make_iface("wlan1", 1, 5180, 36, 80),
                                  make_iface("wlan2", 2, 5500, 100, 80)};
  SurveyMap survey;
  // Three entries share the radio's frequency. The first is not in use, the second is the one to
  // take, and the third shows that the first entry in use wins.
  survey["wlan0"] = {make_survey(5180, false, -70, 10, 9), make_survey(5180, true, -92, 200, 70, 0, 0),
                     make_survey(5180, true, -50, 1, 1)};
  // Matching frequency but not in use: neither noise nor a history key comes from it. The empty
  // list of wlan2 gives the same.
  survey["wlan1"] = {make_survey(5180, false, -70, 200, 70)};
  survey["wlan2"] = {};
  PrevSurveyMap prev;
  HistoryState h;
  auto first = build_radios(ifs, survey, prev, h, 100.0);
  EXPECT_EQ(first[0].noise, -92);
  EXPECT_EQ(first[0].busy_pct, std::nullopt);  // no base yet
  EXPECT_EQ(first[0].history_key, "chan:wlan0:5180:busy");
  EXPECT_EQ(first[1].noise, std::nullopt);
  EXPECT_EQ(first[1].history_key, std::nullopt);
  EXPECT_EQ(first[2].noise, std::nullopt);
  EXPECT_EQ(first[2].history_key, std::nullopt);
  // Only wlan0 had an entry in use, so only it left a base for the next call. No share could be
  // formed yet, hence the empty history.
  EXPECT_EQ(prev.size(), 1u);
  EXPECT_TRUE(h.live_series.empty());

  // Against the base of 200, 70, 0, 0 the active time grows by 200 ms, busy by 130, receive by 50
  // and transmit by 40: 65, 25 and 20 percent.
  survey["wlan0"][1] = make_survey(5180, true, -91, 400, 200, 50, 40);
  auto second = build_radios(ifs, survey, prev, h, 102.0);
  EXPECT_EQ(second[0].noise, -91);
  EXPECT_EQ(second[0].busy_pct, 65.0);
  EXPECT_EQ(second[0].tx_pct, 20.0);
  EXPECT_EQ(second[0].rx_pct, 25.0);
  EXPECT_EQ(h.live_series.at("chan:wlan0:5180:busy").back().v, 65.0);
  EXPECT_EQ(h.live_series.at("chan:wlan0:5180:tx").back().v, 20.0);
  EXPECT_EQ(h.live_series.at("chan:wlan0:5180:rx").back().v, 25.0);
  // The shares go into the coarser tiers as well as the live series.
  EXPECT_TRUE(h.tier_open[2].contains("chan:wlan0:5180:busy"));

  // Equal active time: no shares, noise still taken, the base still moves.
  survey["wlan0"][1] = make_survey(5180, true, -89, 400, 300, 50, 40);
  auto third = build_radios(ifs, survey, prev, h, 104.0);
  EXPECT_EQ(third[0].noise, -89);
  EXPECT_EQ(third[0].busy_pct, std::nullopt);
  // The next busy delta starts from 300, so the 100 ms counted while the active time stood still
  // are not charged to a later interval.
  EXPECT_EQ(prev.at("svy|wlan0|5180").busy_ms, 300u);
  // A tick without a share adds no point, not a zero.
  EXPECT_EQ(h.live_series.at("chan:wlan0:5180:busy").size(), 1u);
}

// "1" gives true and "0" false. A status without the flag, or no status for the interface, leaves
// EHT unset, so unknown stays distinct from off.
TEST(ApplyEht, FromTheHostapdStatusOnly) {
  std::vector<Radio> radios(4);
  radios[0].iface = "wlan0";
  radios[1].iface = "wlan1";
  radios[2].iface = "wlan2";
  radios[3].iface = "wlan3";
  HostapdMap hostapd;
  hostapd["wlan0"] = {{"ieee80211be", "1"}, {"state", "ENABLED"}};
  hostapd["wlan1"] = {{"ieee80211be", "0"}};
  hostapd["wlan2"] = {{"state", "ENABLED"}};
  apply_hostapd(radios, hostapd);
  EXPECT_EQ(radios[0].eht, true);
  EXPECT_EQ(radios[1].eht, false);
  EXPECT_EQ(radios[2].eht, std::nullopt);
  EXPECT_EQ(radios[3].eht, std::nullopt);
}

// A status of the link's own is final even where it lacks the flag. Only link 3, which has none,
// takes the interface's.
TEST(ApplyEht, ALinksOwnStatusBeforeTheInterfaces) {
  std::vector<Radio> radios(3);
  radios[0].iface = "ap-mld0", radios[0].link = 1;
  radios[1].iface = "ap-mld0", radios[1].link = 2;
  radios[2].iface = "ap-mld0", radios[2].link = 3;
  HostapdMap hostapd;
  hostapd["ap-mld0"] = {{"ieee80211be", "1"}};
  HostapdLinkStatuses links;
  links["ap-mld0"][1] = {{"ieee80211be", "0"}};
  links["ap-mld0"][2] = {{"state", "ENABLED"}};  // no flag: none, not the interface's
  apply_hostapd(radios, hostapd, links);
  EXPECT_EQ(radios[0].eht, false);
  EXPECT_EQ(radios[1].eht, std::nullopt);
  EXPECT_EQ(radios[2].eht, true);
}

TEST(ApplyHostapd, StateOnlyFromAStatusThatIsTheRadiosOwn) {
  // wlan0 has no links: its status is its own. ap-mld0's link 1 answers for
  // itself; link 2 does not, and the plain status (the first link's, at
  // 5500 MHz) is not link 2's. ap-mld1's plain status names link 0's
  // frequency; ap-mld2's names none.
  auto make = [](const char* iface, std::optional<uint32_t> link, uint32_t freq) {
    Radio r;
    r.iface = iface;
    r.link = link;
    r.freq = freq;
    return r;
  };
  // The order matters: the expected states below are matched to these radios by index.
  std::vector<Radio> radios = {make("wlan0", std::nullopt, 2437), make("ap-mld0", 1, 5500),
                               make("ap-mld0", 2, 6135),          make("ap-mld1", 0, 5180),
                               make("ap-mld1", 1, 2412),          make("ap-mld2", 0, 5180),
                               make("wlan9", std::nullopt, 5745)};
  HostapdMap hostapd;
  hostapd["wlan0"] = {{"state", "DISABLED"}};
  hostapd["ap-mld0"] = {{"state", "DFS"}, {"freq", "5500"}, {"ieee80211be", "1"}};
  hostapd["ap-mld1"] = {{"state", "DFS"}, {"freq", "5180"}};
  hostapd["ap-mld2"] = {{"state", "DFS"}};
  HostapdLinkStatuses links;
  links["ap-mld0"][1] = {{"state", "ENABLED"}, {"freq", "5500"}};
  apply_hostapd(radios, hostapd, links);

  // A plain status counts for a radio with a link only if its frequency is the radio's. 5180
  // matches ap-mld1's link 0 and gives "DFS", but not link 1 on 2412. The status of ap-mld2 names
  // no frequency and so proves nothing, and wlan9 has no status.
  const std::vector<std::optional<std::string>> want = {"DISABLED",   "ENABLED",    std::nullopt, "DFS",
                                                        std::nullopt, std::nullopt, std::nullopt};
  for (size_t i = 0; i < radios.size(); ++i) {
    // The 99 only labels a radio without a link in the failure message.
    EXPECT_EQ(radios[i].hostapd_state, want[i]) << radios[i].iface << " link " << radios[i].link.value_or(99);
  }
  // 802.11be is the whole interface's, so the plain status still gives it.
  EXPECT_EQ(radios[2].eht, true);
}

// Puncturing and the centre frequencies have to reach the radio they were reported for. Link 2 of
// ap-mld0 has no bitmap and must not show link 1's 0x80.
TEST(BuildRadios, ChannelDetailsForThePlannerComeWithTheirChannelLine) {
  IwInterface ap = make_iface("ap-mld0", 0, std::nullopt);
  ap.links[1] = make_link(5180, 36, 160);
  ap.links[1].center1 = 5250;
  ap.links[1].punct = 0x80;
  ap.links[2] = make_link(6135, 37, 320);  // its channel line shows no bitmap
  IwInterface vht = make_iface("wlan0", 1, 5180, 36, 160);
  vht.center1 = 5210;
  vht.center2 = 5530;
  vht.punct = 0x2;
  vht.links[4] = make_link(std::nullopt);  // a link without a channel of its own
  PrevSurveyMap prev;
  HistoryState h;
  std::vector<Radio> radios = build_radios(std::vector<IwInterface>{ap, vht}, SurveyMap{}, prev, h, 100.0);
  ASSERT_EQ(radios.size(), 3u);
  EXPECT_EQ(radios[0].punct, 0x80u);
  EXPECT_EQ(radios[1].punct, std::nullopt);
  // Link 4 brings no channel of its own, so the radio describes the interface's channel, with its
  // bitmap and second centre.
  EXPECT_EQ(radios[2].punct, 0x2u);
  EXPECT_EQ(radios[2].center2, 5530u);
  EXPECT_EQ(radios[0].center2, std::nullopt);
}

// A station with links is counted on the radio of each of them, so the counts can add up to more
// than the number of clients. One without links on an interface with link radios cannot be placed,
// and raises stations_unlinked on all of that interface's radios.
TEST(CountStations, PerLinkAndUnlinked) {
  std::vector<Radio> radios(4);
  radios[0].iface = "wlan0", radios[0].link = 1;
  radios[1].iface = "wlan0", radios[1].link = 2;
  radios[2].iface = "wlan0", radios[2].link = 3;
  radios[3].iface = "wlan1";
  // Station a counts on links 1 and 2, and b is the unlinked one on all three wlan0 radios. c and
  // d have no link and neither has wlan1's radio, so they count there as ordinary stations.
  std::vector<Station> stations = {make_station("a", "wlan0", {1, 2}), make_station("b", "wlan0"),
                                   make_station("c", "wlan1"), make_station("d", "wlan1"),
                                   make_station("e", "wlan1", {0})};
  count_stations(radios, stations);
  EXPECT_EQ(radios[0].stations, 1u);
  EXPECT_EQ(radios[0].stations_unlinked, 1u);
  EXPECT_EQ(radios[1].stations, 1u);
  EXPECT_EQ(radios[1].stations_unlinked, 1u);
  EXPECT_EQ(radios[2].stations, 0u);
  EXPECT_EQ(radios[2].stations_unlinked, 1u);
  EXPECT_EQ(radios[3].stations, 2u);  // the linked one on wlan1 is not counted here
  EXPECT_EQ(radios[3].stations_unlinked, 0u);
}

}  // namespace
}  // namespace corvane
