#include "sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "sources_fixture.h"
#include "util.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Schedules, ScanDumpsAndPhyChannelLists) {
  EXPECT_TRUE(scan_dump_due(std::nullopt, 0.0));
  EXPECT_FALSE(scan_dump_due(100.0, 114.9));
  EXPECT_TRUE(scan_dump_due(100.0, 115.0));
  EXPECT_FALSE(scan_dump_due(100.0, 90.0));  // a clock that stepped back waits

  struct Case {
    std::optional<double> last;
    double now;
    bool complete;
    bool due;
  } cases[] = {
      {std::nullopt, 5.0, true, true},  {0.0, 29.9, false, false}, {0.0, 30.0, false, true},
      {0.0, 599.0, true, false},        {0.0, 600.0, true, true},  {0.0, 30.0, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phy_info_due(c.last, c.now, c.complete), c.due) << c.last.value_or(-1) << " " << c.now;
  }

  EXPECT_TRUE(channel_lists_complete({}, {}));
  EXPECT_FALSE(channel_lists_complete({"phy0"}, {}));
  EXPECT_FALSE(channel_lists_complete({"phy0", "phy1"}, {"phy0"}));
  EXPECT_TRUE(channel_lists_complete({"phy0", "phy1"}, {"phy1", "phy0", "phy7"}));
}

TEST(Schedules, ScanTimeIsTheFreshestNetwork) {
  std::unordered_map<std::string, std::vector<ScanBss>> bss;
  EXPECT_EQ(scan_time(1000.0, bss), 1000.0);
  bss["wlan0"] = {ScanBss{"aa:bb:cc:dd:ee:01", "", 2412, -60.0, std::nullopt}};
  EXPECT_EQ(scan_time(1000.0, bss), 1000.0);
  bss["wlan0"].push_back(ScanBss{"aa:bb:cc:dd:ee:02", "", 2437, -60.0, 2500});
  bss["wlan1"] = {ScanBss{"aa:bb:cc:dd:ee:03", "", 5180, -60.0, 800}};
  EXPECT_DOUBLE_EQ(scan_time(1000.0, bss), 999.2);
}

// A system source on the fixture, its schedules on a clock the test moves.
struct Rig {
  testing::SourceFixture fx;
  std::shared_ptr<double> now = std::make_shared<double>(1000.0);
  SystemSourceSettings settings;

  explicit Rig(std::vector<std::string> iw_env = {}, std::vector<std::string> hostapd_env = {})
      : fx(std::move(iw_env), std::move(hostapd_env)) {
    settings.iw = fx.iw();
    settings.debugfs = fx.debugfs();
    settings.sysfs = fx.sysfs();
    settings.any_driver = true;
    settings.netlink = false;
    settings.hostapd = HostapdSettings{fx.hostapd_cli(), std::nullopt};
    settings.mono = [t = now] { return *t; };
  }
  SystemSource source() const { return SystemSource(settings); }
};

std::vector<std::string> names(const std::vector<IwInterface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.name);
  return out;
}

std::vector<std::string> macs(const std::vector<Station>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.mac);
  return out;
}

// The iw runs of the sampling cycle (the follower's "event" runs apart).
std::vector<std::string> sampling_runs(const testing::SourceFixture& fx) {
  auto runs = fx.iw_runs();
  std::erase(runs, "event");
  return runs;
}

// The hostapd_cli runs so far, in sorted order: a poll asks them side by
// side.
std::vector<std::string> hostapd_runs(const testing::SourceFixture& fx) {
  auto runs = fx.hostapd_runs();
  std::sort(runs.begin(), runs.end());
  return runs;
}

std::string debugfs_error(const std::string& root) {
  return "debugfs not readable under " + root + " (run as root, mount debugfs); hardware panels disabled";
}

TEST(SystemSample, WithoutMt7996PhyOnlyTheNoPhyText) {
  Rig rig;
  rig.settings.any_driver = false;
  rig.fx.add_phy("phy0", "../../drivers/ath12k_pci");
  SystemSource src = rig.source();
  EXPECT_FALSE(src.is_demo());

  Sample s = src.sample();
  EXPECT_EQ(s.errors, std::vector<std::string>{NO_PHY_ERROR});
  EXPECT_TRUE(s.interfaces.empty());
  EXPECT_TRUE(s.stations.empty());
  EXPECT_TRUE(s.hw.empty());
  EXPECT_TRUE(s.survey.empty());
  EXPECT_TRUE(s.hostapd.empty());
  EXPECT_FALSE(s.scan.has_value());
  ASSERT_TRUE(s.channels.has_value());
  EXPECT_TRUE(s.channels->empty());
  EXPECT_EQ(sampling_runs(rig.fx), std::vector<std::string>{"dev"});

  *rig.now += 599;
  EXPECT_FALSE(src.sample().channels.has_value());
  *rig.now += 1;
  Sample later = src.sample();
  ASSERT_TRUE(later.channels.has_value());
  EXPECT_TRUE(later.channels->empty());
}

TEST(SystemSample, AnyDriverPollsEveryAccessPointInterfaceInOrder) {
  Rig rig;
  SystemSource src = rig.source();
  double before = wall_now();
  Sample s = src.sample();

  EXPECT_EQ(s.errors, std::vector<std::string>{debugfs_error(rig.fx.debugfs())});
  EXPECT_EQ(names(s.interfaces), (std::vector<std::string>{"ap-mld0", "wlan0-sta", "wlan0"}));
  // The managed interface gets no query at all; every other one, in order.
  EXPECT_EQ(sampling_runs(rig.fx), (std::vector<std::string>{
                                       "dev",
                                       "dev ap-mld0 station dump",
                                       "dev ap-mld0 survey dump",
                                       "dev wlan0 station dump",
                                       "dev wlan0 survey dump",
                                       "dev ap-mld0 scan dump",
                                       "dev wlan0 scan dump",
                                       "phy phy0 info",
                                       "phy phy1 info",
                                   }));

  EXPECT_EQ(macs(s.stations), (std::vector<std::string>{"3c:22:fb:aa:bb:01", "8c:fd:f0:00:00:02",
                                                        "a4:83:e7:10:20:30"}));
  EXPECT_EQ(s.stations[0].phy, "phy1");
  EXPECT_EQ(s.stations[2].phy, "phy0");
  EXPECT_TRUE(s.stations[0].mlo);
  ASSERT_EQ(s.stations[0].links.size(), 2u);
  EXPECT_EQ(s.stations[0].links[1].stats.addr, "3c:22:fb:aa:bb:12");

  EXPECT_EQ(s.survey.size(), 2u);
  EXPECT_EQ(s.survey.at("wlan0").size(), 2u);
  EXPECT_EQ(s.hostapd.size(), 2u);
  EXPECT_EQ(s.hostapd.at("ap-mld0").at("channel"), "36");
  EXPECT_EQ(s.hostapd.at("wlan0").at("ieee80211be"), "0");

  ASSERT_TRUE(s.scan.has_value());
  EXPECT_EQ(s.scan->bss.size(), 2u);
  EXPECT_TRUE(s.scan->bss.at("ap-mld0").empty());  // its dump found nothing, and says so
  EXPECT_EQ(s.scan->bss.at("wlan0").size(), 2u);   // the entry without a frequency is gone
  EXPECT_GE(s.scan->time, before - 0.8 - 0.01);
  EXPECT_LE(s.scan->time, wall_now() - 0.8 + 0.01);

  ASSERT_TRUE(s.channels.has_value());
  EXPECT_EQ(s.channels->at("phy1").size(), 3u);
  EXPECT_TRUE(s.channels->at("phy1")[1].radar);
  ASSERT_EQ(s.hw.size(), 2u);
  EXPECT_EQ(s.hw[0].phy, "phy0");
  EXPECT_EQ(s.hw[1].phy, "phy1");
}

TEST(SystemSample, Mt7996FilterAndDebugfsLinks) {
  Rig rig;
  rig.settings.any_driver = false;
  rig.fx.add_phy("phy1", "../../../bus/pci/drivers/mt7996e");
  rig.fx.add_phy("phy0", "../../../bus/pci/drivers/ath12k_pci");
  namespace fs = std::filesystem;
  fs::create_directories(rig.fx.debugfs() + "/phy1/mt76");
  std::string sta = "phy1/netdev:ap-mld0/stations/8c:fd:f0:00:00:02";
  fs::create_directories(rig.fx.debugfs() + "/" + sta + "/link-3");
  rig.fx.dir().write("debugfs/" + sta + "/link-3/addr", "8c:fd:f0:00:00:33\n");
  SystemSource src = rig.source();

  Sample s = src.sample();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(names(s.interfaces), std::vector<std::string>{"ap-mld0"});
  EXPECT_EQ(macs(s.stations), (std::vector<std::string>{"3c:22:fb:aa:bb:01", "8c:fd:f0:00:00:02"}));
  const Station& single = s.stations[1];
  ASSERT_EQ(single.links.size(), 1u);
  EXPECT_EQ(single.links[0].id, 3u);
  EXPECT_EQ(single.links[0].stats.addr, "8c:fd:f0:00:00:33");
  EXPECT_FALSE(single.mlo);
  ASSERT_EQ(s.hw.size(), 1u);
  EXPECT_TRUE(s.hw[0].readable);
  ASSERT_TRUE(s.channels.has_value());
  EXPECT_EQ(s.channels->size(), 1u);
  EXPECT_FALSE(s.survey.contains("wlan0"));
}

TEST(SystemSample, ApVlanClientsArePolledAndCountOnTheirParent) {
  // WDS: hostapd put a 4addr client on wlan0.sta1, and the kernel lists it
  // only there; a second SSID on the same radio is listed first.
  Rig rig;
  rig.fx.load_data(testing::system_data_set("wds"));
  SystemSource src = rig.source();
  Sample s = src.sample();

  EXPECT_EQ(names(s.interfaces), (std::vector<std::string>{"wlan0-1", "wlan0"}));
  EXPECT_EQ(macs(s.stations), (std::vector<std::string>{"3c:22:fb:aa:bb:02", "a4:83:e7:10:20:30"}));
  EXPECT_EQ(s.stations[0].iface, "wlan0");  // the AP with the AP/VLAN's address
  EXPECT_EQ(s.stations[0].phy, "phy0");
  EXPECT_EQ(s.stations[0].stats.tx_bytes, 91203311u);
  // Only its stations are asked for: survey, scan results and hostapd
  // belong to the parent.
  EXPECT_EQ(sampling_runs(rig.fx), (std::vector<std::string>{
                                       "dev",
                                       "dev wlan0.sta1 station dump",
                                       "dev wlan0-1 station dump",
                                       "dev wlan0-1 survey dump",
                                       "dev wlan0 station dump",
                                       "dev wlan0 survey dump",
                                       "dev wlan0-1 scan dump",
                                       "dev wlan0 scan dump",
                                       "phy phy0 info",
                                   }));
  EXPECT_EQ(hostapd_runs(rig.fx), (std::vector<std::string>{"-i wlan0 status", "-i wlan0-1 status"}));
}

TEST(SystemSample, EachMloLinkAnswersForItself) {
  Rig rig;
  rig.fx.load_data(testing::system_data_set("mld_dfs"));
  SystemSource src = rig.source();
  Sample s = src.sample();
  EXPECT_EQ(hostapd_runs(rig.fx),
            (std::vector<std::string>{"-i ap-mld0 -l 1 status", "-i ap-mld0 -l 2 status", "-i wlan0 status"}));
  ASSERT_EQ(s.hostapd_links.size(), 1u);
  const auto& links = s.hostapd_links.at("ap-mld0");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links.at(1).at("freq"), "5500");
  EXPECT_EQ(links.at(2).at("freq"), "6135");
  // Every link answered: the plain query, which speaks for the first link
  // only, is not asked.
  EXPECT_FALSE(s.hostapd.contains("ap-mld0"));
  EXPECT_TRUE(s.hostapd.contains("wlan0"));

  // A link that does not answer brings back the plain query.
  rig.fx.remove_data("ap-mld0_link2.status.txt");
  Sample fallback = src.sample();
  EXPECT_EQ(fallback.hostapd_links.at("ap-mld0").size(), 1u);
  EXPECT_TRUE(fallback.hostapd_links.at("ap-mld0").contains(1));
  EXPECT_EQ(fallback.hostapd.at("ap-mld0").at("freq"), "5180");

  // An old hostapd without per-link sockets: as for a single radio.
  rig.fx.remove_data("ap-mld0_link1.status.txt");
  Sample old = src.sample();
  EXPECT_TRUE(old.hostapd_links.empty());
  EXPECT_EQ(old.hostapd.at("ap-mld0").at("state"), "ENABLED");
}

// A hung hostapd costs a poll one status limit in all, not one per query,
// and each time-out is told as a sample error. A link that timed out
// brings no plain query after it: that is for links without a socket.
// The queries run side by side: the last to start finds all the others
// still running, which queries each waiting out a limit of its own in
// turn never would. Told by order, not by the clock, so that a slow
// machine, where starting a program takes long, cannot fail it.
TEST(SystemSample, HungHostapdCostsOneLimitAndIsTold) {
  testing::TempDir dir;
  const std::string overlap = dir.file("overlap");
  Rig rig({}, {"SYSOURCE_HOSTAPD_SLEEP=60", "SYSOURCE_HOSTAPD_OVERLAP=" + overlap});
  rig.fx.load_data(testing::system_data_set("mld_dfs"));
  SystemSource src = rig.source();
  Sample s = src.sample();

  const std::string cli = rig.fx.hostapd_cli();
  EXPECT_EQ(s.errors, (std::vector<std::string>{cli + " -i ap-mld0 -l 1 status: timed out",
                                                cli + " -i ap-mld0 -l 2 status: timed out",
                                                cli + " -i wlan0 status: timed out", debugfs_error(rig.fx.debugfs())}));
  EXPECT_TRUE(s.hostapd.empty());
  EXPECT_TRUE(s.hostapd_links.empty());
  EXPECT_EQ(hostapd_runs(rig.fx),
            (std::vector<std::string>{"-i ap-mld0 -l 1 status", "-i ap-mld0 -l 2 status", "-i wlan0 status"}));
  std::vector<std::string> seen = testing::SourceFixture::lines_of(overlap + ".seen");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), "2");
}

TEST(SystemSample, FailedCommandsAndTheirTexts) {
  Rig rig;
  rig.fx.remove_data("wlan0.station.txt");
  rig.fx.remove_data("wlan0.survey.txt");
  rig.fx.remove_data("wlan0.status.txt");
  rig.fx.remove_data("wlan0.scan.txt");
  SystemSource src = rig.source();
  Sample s = src.sample();
  // Only the station dump's failure is reported; the interface stays.
  EXPECT_EQ(s.errors, (std::vector<std::string>{
                          rig.fx.iw() + " dev wlan0 station dump: command failed: No such device (-19)",
                          debugfs_error(rig.fx.debugfs())}));
  EXPECT_EQ(macs(s.stations), (std::vector<std::string>{"3c:22:fb:aa:bb:01", "8c:fd:f0:00:00:02"}));
  EXPECT_FALSE(s.survey.contains("wlan0"));
  EXPECT_FALSE(s.hostapd.contains("wlan0"));
  EXPECT_FALSE(s.scan.has_value());  // no list with a network left

  rig.fx.remove_data("dev.txt");
  *rig.now += 1;
  Sample none = src.sample();
  EXPECT_EQ(none.errors, std::vector<std::string>{rig.fx.iw() + " dev: command failed: No such device (-19)"});
  EXPECT_TRUE(none.interfaces.empty());
  EXPECT_TRUE(none.hw.empty());
}

TEST(SystemSample, ScanDumpsEvery15sAndChannelListsRetriedWhileIncomplete) {
  Rig rig;
  SystemSource src = rig.source();
  double start = *rig.now;
  std::vector<double> scans, fetches;
  auto poll = [&] {
    Sample s = src.sample();
    if (s.scan) scans.push_back(*rig.now - start);
    if (s.channels) fetches.push_back(*rig.now - start);
    return s;
  };
  for (int i = 0; i < 12; ++i, *rig.now += 2) poll();
  EXPECT_EQ(scans, (std::vector<double>{0, 16}));
  EXPECT_EQ(fetches, std::vector<double>{0});

  // One phy stops answering: the next regular fetch misses it, and from
  // then on all phys are asked again every 30 s.
  rig.fx.remove_data("phy1.info.txt");
  fetches.clear();
  *rig.now = start + 600;
  Sample s = poll();
  ASSERT_TRUE(s.channels.has_value());
  EXPECT_EQ(s.channels->size(), 1u);
  for (double t : {610.0, 629.0, 630.0, 650.0, 660.0}) {
    *rig.now = start + t;
    poll();
  }
  EXPECT_EQ(fetches, (std::vector<double>{600, 630, 660}));
  EXPECT_EQ(rig.fx.count_runs("phy phy0 info"), 4u);
}

TEST(SystemSample, NetlinkSocketOpenedOnNeedAndDroppedAfterAFailedDump) {
  Rig rig;
  rig.settings.netlink = true;
  int opens = 0;
  bool open_fails = true;
  rig.settings.nl.open = [&]() -> std::expected<NlSocket, std::string> {
    ++opens;
    if (open_fails) return std::unexpected(std::string("no such family"));
    return NlSocket{};
  };
  rig.settings.nl.dump = [&](NlSocket&, uint32_t ifindex) -> std::expected<std::vector<NlStation>, std::string> {
    if (ifindex == 11) return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
    NlStation st;
    st.mac = "a4:83:e7:10:20:30";
    NlLink l;
    l.id = 0;
    l.stats.tx_bytes = 77;
    st.links = {l};
    return std::vector<NlStation>{st};
  };
  SystemSource src = rig.source();

  // Both access-point interfaces have an ifindex: each one tries to open.
  Sample s = src.sample();
  std::string open_error = "nl80211: no such family; per-link statistics unavailable (iw only)";
  EXPECT_EQ(s.errors, (std::vector<std::string>{open_error, open_error, debugfs_error(rig.fx.debugfs())}));
  EXPECT_EQ(opens, 2);

  open_fails = false;
  s = src.sample();
  EXPECT_EQ(s.errors, (std::vector<std::string>{
                          "nl80211 station dump on ap-mld0: Resource temporarily unavailable (os error 11)",
                          debugfs_error(rig.fx.debugfs())}));
  EXPECT_EQ(opens, 4);  // the failed dump dropped the socket, so wlan0 opened anew
  EXPECT_EQ(macs(s.stations), (std::vector<std::string>{"3c:22:fb:aa:bb:01", "8c:fd:f0:00:00:02",
                                                        "a4:83:e7:10:20:30"}));
  ASSERT_EQ(s.stations[2].links.size(), 1u);
  EXPECT_EQ(s.stations[2].links[0].stats.tx_bytes, 77u);
  EXPECT_EQ(s.stations[2].stats.tx_rate->mbps, 286.7);

  // With netlink off nothing is asked at all.
  rig.settings.netlink = false;
  SystemSource quiet = rig.source();
  opens = 0;
  (void)quiet.sample();
  EXPECT_EQ(opens, 0);
}

TEST(SystemSample, ScanEventsArriveOnceThroughTheFollower) {
  Rig rig({"SYSOURCE_EVENT_HOLD=600"});
  SystemSource src = rig.source();
  std::vector<IwEvent> got;
  bool arrived = testing::RunningProgram::wait_until(
      [&] {
        auto s = src.sample();
        got.insert(got.end(), s.scan_events.begin(), s.scan_events.end());
        return got.size() >= 2;
      },
      30);
  ASSERT_TRUE(arrived);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].iface, "ap-mld0");
  EXPECT_EQ(got[0].freqs, (std::vector<uint32_t>{5180, 5200, 6135}));
  EXPECT_EQ(got[1].iface, "wlan0");
  EXPECT_TRUE(src.sample().scan_events.empty());
  EXPECT_EQ(rig.fx.count_runs("event"), 1u);  // one follower per source, started once
}

}  // namespace
}  // namespace corvane
