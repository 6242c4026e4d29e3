#include "sources_merge.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

StationLink link(uint32_t id, std::optional<std::string> addr = std::nullopt) {
  StationLink l;
  l.id = id;
  l.stats.addr = std::move(addr);
  return l;
}

Station station(std::string mac, std::vector<StationLink> links = {}) {
  Station s;
  s.mac = std::move(mac);
  s.iface = "ap-mld0";
  s.links = std::move(links);
  s.mlo = s.links.size() >= 2;
  return s;
}

std::vector<uint32_t> ids(const Station& s) {
  std::vector<uint32_t> out;
  for (const auto& l : s.links) out.push_back(l.id);
  return out;
}

Rate rate(double mbps) {
  Rate r;
  r.mbps = mbps;
  return r;
}

TEST(StationDebugfsLinks, AddMissingLinksAndFillOnlyAbsentAddresses) {
  Station s = station("3c:22:fb:aa:bb:01", {link(2, "iw:2"), link(0)});
  add_debugfs_links(s, {{0, "fs:0"}, {1, std::nullopt}, {2, "fs:2"}, {3, "fs:3"}, {3, "fs:3b"}});
  EXPECT_EQ(ids(s), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(s.mlo);
  EXPECT_EQ(s.links[0].stats.addr, "fs:0");          // iw had none
  EXPECT_EQ(s.links[1].stats.addr, std::nullopt);    // entry without an addr file
  EXPECT_EQ(s.links[2].stats.addr, "iw:2");          // iw's address stays
  EXPECT_EQ(s.links[3].stats.addr, "fs:3");          // first entry of the id wins

  Station single = station("a4:83:e7:10:20:30");
  add_debugfs_links(single, {{4, "fs:4"}});
  EXPECT_EQ(ids(single), (std::vector<uint32_t>{4}));
  EXPECT_FALSE(single.mlo);
}

TEST(NlMerge, LinkStatisticsFromNetlinkStationFieldsOnlyWhereIwHadNone) {
  Station mld = station("3c:22:fb:aa:bb:01", {link(1, "iw:1"), link(2, "fs:2")});
  mld.links[0].freq = 5180;  // never in a sample, but must survive a merge
  mld.links[0].stats.signal = -55;
  mld.links[0].stats.tx_bytes = 111;
  mld.stats.tx_rate = rate(2882.4);
  mld.stats.signal = -50;
  mld.stats.tx_bytes = 42;
  Station other = station("8c:fd:f0:00:00:02");
  std::vector<Station> stations = {mld, other};

  NlStation nl;
  nl.mac = "3c:22:fb:aa:bb:01";
  LinkStats info;
  info.tx_rate = rate(1000.0);
  info.rx_rate = rate(900.0);
  info.airtime_weight = 256;
  info.tx_airtime_us = 5;
  info.signal = -80;
  info.tx_bytes = 999;
  nl.info = info;
  NlLink l1;
  l1.id = 1;
  l1.stats.tx_bytes = 5000;
  l1.stats.addr = "nl:1";
  NlLink l2;
  l2.id = 2;
  l2.stats.rx_bytes = 7000;  // no address: the debugfs one stays
  NlLink l0;
  l0.id = 0;
  l0.stats.signal = -70;
  nl.links = {l0, l1, l2};
  NlStation stranger;
  stranger.mac = "00:00:00:00:00:99";
  stranger.info = info;

  merge_nl_stations(stations, {stranger, nl});

  ASSERT_EQ(stations.size(), 2u);  // nl80211 never adds a station
  const Station& got = stations[0];
  EXPECT_EQ(ids(got), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(got.mlo);
  EXPECT_EQ(got.links[0].stats.signal, -70);
  EXPECT_EQ(got.links[1].stats.addr, "nl:1");
  EXPECT_EQ(got.links[1].stats.tx_bytes, 5000u);
  EXPECT_EQ(got.links[1].stats.signal, std::nullopt);  // replaced whole, not merged field by field
  EXPECT_EQ(got.links[1].freq, 5180u);
  EXPECT_EQ(got.links[2].stats.addr, "fs:2");
  EXPECT_EQ(got.links[2].stats.rx_bytes, 7000u);
  // Station level: iw's bitrate, signal and counters stay; gaps are filled.
  EXPECT_EQ(got.stats.tx_rate->mbps, 2882.4);
  EXPECT_EQ(got.stats.rx_rate->mbps, 900.0);
  EXPECT_EQ(got.stats.airtime_weight, 256u);
  EXPECT_EQ(got.stats.tx_airtime_us, 5u);
  EXPECT_EQ(got.stats.signal, -50);
  EXPECT_EQ(got.stats.tx_bytes, 42u);
  // A station nl80211 does not report keeps what it had.
  EXPECT_TRUE(stations[1].links.empty());
  EXPECT_EQ(stations[1].stats.airtime_weight, std::nullopt);
}

}  // namespace
}  // namespace corvane
