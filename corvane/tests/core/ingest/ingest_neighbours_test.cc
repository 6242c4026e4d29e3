/*
 * Checks the cache of neighbouring access points: how sightings are dated and replaced, when they
 * are forgotten, and which scan times are kept per interface and frequency. Hand-made scan blocks
 * go through merge_scan_results into a NeighbourCache, and group_neighbours turns that cache into
 * the view per interface. All times are plain numbers given by the test, so the 900 s limits can
 * be hit exactly. The last test takes the same path through the whole ingest.
 */
#include "ingest_neighbours.h"

#include <gtest/gtest.h>

#include "ingest_fixture.h"

namespace corvane {
namespace {

using testing::make_survey;

// An age of nullopt stands for a result that does not tell when it was seen; the merge then dates
// it as just seen.
ScanBss bss(std::string bssid, uint32_t freq, std::optional<uint64_t> age_ms, double signal = -70.0,
            std::string ssid = "n") {
  ScanBss b;
  b.bssid = std::move(bssid);
  b.ssid = std::move(ssid);
  b.freq = freq;
  b.signal = signal;
  b.last_seen_ms = age_ms;
  return b;
}

ScanResults block(double time, std::unordered_map<std::string, std::vector<ScanBss>> lists) {
  ScanResults r;
  r.time = time;
  r.bss = std::move(lists);
  return r;
}

// A null scan is a tick without a new block. It still matters, because old sightings and scan
// times are dropped in the merge.
void merge(NeighbourCache& st, const ScanResults* scan, double now, const SurveyMap& survey = {},
           const std::vector<IwEvent>& events = {}) {
  merge_scan_results(st, scan, survey, events, now);
}

TEST(NeighbourCache, NoViewBeforeAnyScanData) {
  NeighbourCache st;
  merge(st, nullptr, 1000.0);
  EXPECT_FALSE(group_neighbours(st, 1000.0));
}

TEST(NeighbourCache, AgesAndNewerSightingsReplace) {
  NeighbourCache st;
  // The sighting is dated from the merge, not from the block: 1000 s less an age of 5000 ms gives
  // 995 s. That it equals the block's own time is chance.
  ScanResults b1 = block(995.0, {{"wlan0", {bss("aa:00:00:00:00:01", 5180, 5000, -60.0, "old")}}});
  merge(st, &b1, 1000.0);
  auto view = group_neighbours(st, 1001.2345);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->last_scan, 995.0);
  ASSERT_EQ(view->lists.at("wlan0").size(), 1u);
  // 1001.2345 - 995.0 is 6.2345 s, expected as 6234 whole milliseconds.
  EXPECT_EQ(view->lists.at("wlan0")[0].last_seen_ms, 6234u);

  // An older sighting than the cached one is ignored...
  ScanResults stale = block(990.0, {{"wlan0", {bss("aa:00:00:00:00:01", 5180, 20000, -40.0, "stale")}}});
  merge(st, &stale, 1010.0);
  EXPECT_EQ(st.bss.at({"wlan0", "aa:00:00:00:00:01"}).bss.ssid, "old");
  EXPECT_EQ(st.last_scan, 995.0);  // never goes back
  // ...one exactly as old replaces it, all fields included.
  ScanResults same = block(996.0, {{"wlan0", {bss("aa:00:00:00:00:01", 5200, 15000, -40.0, "new")}}});
  // 1010 s less 15000 ms is again 995 s, a tie with the cached sighting, and the tie goes to the
  // newcomer.
  merge(st, &same, 1010.0);
  const CachedBss& c = st.bss.at({"wlan0", "aa:00:00:00:00:01"});
  EXPECT_EQ(c.bss.ssid, "new");
  EXPECT_EQ(c.bss.signal, -40.0);
  EXPECT_EQ(c.bss.freq, 5200u);
  EXPECT_EQ(c.seen, 995.0);
  EXPECT_EQ(st.last_scan, 996.0);

  // A clock step back gives age 0, not a wrapped number.
  view = group_neighbours(st, 900.0);
  EXPECT_EQ(view->lists.at("wlan0")[0].last_seen_ms, 0u);
}

TEST(NeighbourCache, ForgetsAfterNineHundredSecondsAndSortsPerInterface) {
  NeighbourCache st;
  ScanResults b = block(1000.0, {{"wlan0",
                                  {bss("cc:00:00:00:00:03", 5200, std::nullopt), bss("bb:00:00:00:00:02", 5180, 0),
                                   bss("aa:00:00:00:00:01", 5200, 500)}},
                                 {"wlan1", {bss("bb:00:00:00:00:02", 2412, 0)}},
                                 {"wlan2", {}}});
  merge(st, &b, 1000.0);
  auto view = group_neighbours(st, 1000.0);
  ASSERT_TRUE(view);
  std::vector<std::string> order;
  for (const ScanBss& x : view->lists.at("wlan0")) order.push_back(x.bssid);
  // The lower frequency comes first. The two on 5200 MHz follow in BSSID order, although the block
  // lists cc before aa.
  EXPECT_EQ(order, (std::vector<std::string>{"bb:00:00:00:00:02", "aa:00:00:00:00:01", "cc:00:00:00:00:03"}));
  EXPECT_EQ(view->lists.at("wlan1").size(), 1u);  // same BSSID, other interface
  // Lists are grouped from cached sightings, so an interface whose scan found nothing has no
  // entry.
  EXPECT_FALSE(view->lists.contains("wlan2"));

  merge(st, nullptr, 1900.0);  // exactly 900 s since the newest ones
  // Left are bb on both interfaces and cc, whose missing age dated it at 1000 s. The limit is
  // inclusive: 900 s is kept, aa's 900.5 s is not.
  EXPECT_EQ(st.bss.size(), 3u);  // aa was seen 0.5 s earlier and is gone
  EXPECT_FALSE(st.bss.contains({"wlan0", "aa:00:00:00:00:01"}));
  merge(st, nullptr, 1900.5);
  EXPECT_TRUE(st.bss.empty());
  // The view still exists (scan data was seen once), with empty lists.
  view = group_neighbours(st, 1900.5);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->lists.empty());
}

TEST(NeighbourCache, ScanTimesFromEventsAndInUseSurvey) {
  NeighbourCache st;
  IwEvent ev;
  ev.iface = "wlan0";
  ev.freqs = {5180, 5200};
  ev.ts = 990.0;
  SurveyMap survey;
  // The channel in use counts as scanned on every tick that surveys it, at the time of the tick;
  // the other entry leaves no scan time.
  survey["wlan1"] = {make_survey(5955, true, -95), make_survey(5975, false, -95)};
  merge(st, nullptr, 1000.0, survey, {ev});
  EXPECT_EQ(st.scan_times.at("wlan0").at(5180), 990.0);  // the event's time, not now
  EXPECT_EQ(st.scan_times.at("wlan0").at(5200), 990.0);
  EXPECT_EQ(st.scan_times.at("wlan1").at(5955), 1000.0);
  EXPECT_FALSE(st.scan_times.at("wlan1").contains(5975));

  merge(st, nullptr, 1890.0, survey);
  EXPECT_EQ(st.scan_times.at("wlan0").size(), 2u);  // exactly 900 s: kept
  EXPECT_EQ(st.scan_times.at("wlan1").at(5955), 1890.0);
  // The event's times are now 900.5 s old and go, while the survey renews 5955 on wlan1.
  merge(st, nullptr, 1890.5, survey);
  ASSERT_TRUE(st.scan_times.contains("wlan0"));  // the interface entry stays
  EXPECT_TRUE(st.scan_times.at("wlan0").empty());
}

TEST(NeighbourCache, IngestKeepsTheLatestScanBlockAndChannelLists) {
  testing::IngestRig rig;
  Sample s;
  s.scan = block(999.0, {{"wlan0", {bss("aa:00:00:00:00:01", 5180, 1000)}}});
  s.channels.emplace();
  (*s.channels)["phy0"] = {ChannelInfo{5180, 36, false, false}};
  rig.ingest(s, 1000.0);
  rig.ingest(Sample{}, 1002.0);  // neither block nor lists: both kept
  ASSERT_TRUE(rig.state().neighbours.scan);
  EXPECT_EQ(rig.state().neighbours.scan->time, 999.0);
  EXPECT_EQ(rig.state().ingest.channels.at("phy0").size(), 1u);
  EXPECT_EQ(rig.state().neighbours.last_scan, 999.0);
  // Still 1000 s less 1000 ms. Merging the kept block again at 1002 s would have dated the
  // sighting 1001 s and kept it from ever ageing.
  EXPECT_EQ(rig.state().neighbours.bss.at({"wlan0", "aa:00:00:00:00:01"}).seen, 999.0);
}

}  // namespace
}  // namespace corvane
