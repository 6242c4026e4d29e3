// The real corvane binary in one-shot mode on the fake tools: the system
// source's sample as it reaches the state document.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "sources_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;

json run_once(const testing::SourceFixture& fx, std::vector<std::string> extra, double time_limit_s = 30.0) {
  std::vector<std::string> args = {"--once",        "--json",           "--iw",    fx.iw(),
                                   "--hostapd-cli", fx.hostapd_cli(),   "--debugfs", fx.debugfs(),
                                   "--any-driver",  "--interval",       "0.5"};
  args.insert(args.end(), extra.begin(), extra.end());
  testing::RunOptions opts;
  opts.time_limit_s = time_limit_s;
  testing::RunResult r = testing::run_program(testing::corvane_bin(), args, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return json::object();
  return json::parse(r.out);
}

const json& radio(const json& doc, const std::string& iface, json link) {
  for (const auto& r : doc["radios"]) {
    if (r["iface"] == iface && r["link"] == link) return r;
  }
  ADD_FAILURE() << "no radio " << iface << " link " << link;
  static const json none;
  return none;
}

TEST(SystemSourceOnce, DocumentCarriesRadiosLinksStationsAndChannelLoad) {
  testing::TempDir state;  // lets the fake's survey counters move between ticks
  testing::SourceFixture fx({"SYSOURCE_IW_STATE=" + state.path()});
  json doc = run_once(fx, {"--no-netlink"});

  EXPECT_EQ(doc["demo"], false);
  EXPECT_EQ(doc["errors"], json::array({"debugfs not readable under " + fx.debugfs() +
                                        " (run as root, mount debugfs); hardware panels disabled"}));

  // One radio per MLO link, one for each interface without links.
  ASSERT_EQ(doc["radios"].size(), 4u) << doc["radios"].dump();
  const json& l1 = radio(doc, "ap-mld0", 1);
  EXPECT_EQ(l1["phy"], "phy1");
  EXPECT_EQ(l1["freq"], 5180);
  EXPECT_EQ(l1["band"], "5G");
  EXPECT_EQ(l1["width"], 160);
  EXPECT_EQ(l1["addr"], "02:0c:43:26:60:11");
  EXPECT_EQ(l1["eht"], true);  // from the hostapd status
  // Survey counters moved between the two ticks: 800 of 2000 ms busy.
  EXPECT_EQ(l1["busy_pct"], 40.0);
  EXPECT_EQ(l1["tx_pct"], 10.0);
  EXPECT_EQ(l1["rx_pct"], 20.0);
  const json& l2 = radio(doc, "ap-mld0", 2);
  EXPECT_EQ(l2["band"], "6G");
  EXPECT_EQ(l2["busy_pct"], 25.0);
  const json& w0 = radio(doc, "wlan0", nullptr);
  EXPECT_EQ(w0["band"], "2.4G");
  EXPECT_EQ(w0["busy_pct"], 25.0);
  EXPECT_EQ(w0["noise"], -92);
  EXPECT_EQ(w0["eht"], false);
  const json& sta_if = radio(doc, "wlan0-sta", nullptr);
  EXPECT_EQ(sta_if["kind"], "managed");
  EXPECT_EQ(sta_if["busy_pct"], nullptr);

  ASSERT_EQ(doc["stations"].size(), 3u);
  const json& mld = doc["stations"][0];
  EXPECT_EQ(mld["mac"], "3c:22:fb:aa:bb:01");
  EXPECT_EQ(mld["iface"], "ap-mld0");
  EXPECT_EQ(mld["mlo"], true);
  ASSERT_EQ(mld["links"].size(), 2u);
  EXPECT_EQ(mld["links"][0]["id"], 1);
  EXPECT_EQ(mld["links"][0]["freq"], 5180);
  EXPECT_EQ(mld["links"][1]["id"], 2);
  EXPECT_EQ(mld["links"][1]["band"], "6G");
  const json& legacy = doc["stations"][2];
  EXPECT_EQ(legacy["mac"], "a4:83:e7:10:20:30");
  EXPECT_EQ(legacy["phy"], "phy0");
  EXPECT_EQ(legacy["mlo"], false);
}

TEST(SystemSourceOnce, WithNetlinkEveryProblemIsNamed) {
  testing::SourceFixture fx;
  json doc = run_once(fx, {});
  // Whether this machine offers nl80211 decides the netlink texts; the
  // document still carries the iw view either way.
  for (const auto& e : doc["errors"]) {
    std::string text = e.get<std::string>();
    bool known = text.starts_with("nl80211: ") || text.starts_with("nl80211 station dump on ") ||
                 text.starts_with("debugfs not readable under ");
    EXPECT_TRUE(known) << text;
  }
  EXPECT_EQ(doc["stations"].size(), 3u);
  EXPECT_EQ(doc["radios"].size(), 4u);
}

TEST(SystemSourceOnce, RealIwOutputOfAnApWithMonitorAndP2pDevices) {
  // The listing and station dump in the form iw prints them: an AP MLD and a
  // monitor, each followed by a P2P device without a network interface; an
  // escaped SSID; a legacy channel; link addresses on lines of their own.
  testing::SourceFixture fx;
  json doc = run_once(fx, {"--no-netlink", "--iw", testing::fakes_dir() + "/sysource_iw_fixtures"});

  ASSERT_EQ(doc["radios"].size(), 3u) << doc["radios"].dump();
  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    const json& link = radio(doc, "ap-mld0", id);
    EXPECT_EQ(link["kind"], "AP");
    EXPECT_EQ(link["ssid"], "Guest \u2615");
    EXPECT_EQ(link["phy"], "phy1");
    EXPECT_EQ(link["eht"], true);  // the status query ran: the AP is polled
  }
  EXPECT_EQ(radio(doc, "ap-mld0", 1)["addr"], "02:0c:43:26:60:11");
  EXPECT_EQ(radio(doc, "ap-mld0", 2)["addr"], "02:0c:43:26:60:12");
  EXPECT_EQ(radio(doc, "ap-mld0", 2)["txpower"], 22.0);

  const json& mon = radio(doc, "mon0", nullptr);
  EXPECT_EQ(mon["kind"], "monitor");
  EXPECT_EQ(mon["addr"], "02:0c:43:26:60:04");
  EXPECT_EQ(mon["phy"], "phy0");
  EXPECT_EQ(mon["freq"], 2437);
  EXPECT_EQ(mon["width"], 20);
  EXPECT_EQ(mon["center1"], 2437);

  ASSERT_EQ(doc["stations"].size(), 2u) << doc["stations"].dump();
  const json& mld = doc["stations"][0];
  EXPECT_EQ(mld["mac"], "8a:3c:1d:77:20:5e");
  EXPECT_EQ(mld["iface"], "ap-mld0");
  EXPECT_EQ(mld["mlo"], true);
  ASSERT_EQ(mld["links"].size(), 2u);
  EXPECT_EQ(mld["links"][0]["addr"], "8a:3c:1d:77:20:5f");
  EXPECT_EQ(mld["links"][0]["freq"], 5180);
  EXPECT_EQ(mld["links"][1]["addr"], "8a:3c:1d:77:20:60");
  EXPECT_EQ(mld["links"][1]["band"], "6G");
  EXPECT_EQ(doc["stations"][1]["mac"], "4c:77:6d:01:9e:21");
}

TEST(SystemSourceOnce, ToolOutputThatIsNotUtf8IsRepairedNotDropped) {
  // One Latin-1 byte in an SSID, as raw bytes.
  testing::SourceFixture fx;
  auto dev = testing::read_file(fx.data("dev.txt"));
  ASSERT_TRUE(dev);
  const std::string from = "\t\tssid corvane lab\n\t\ttype AP\n\t\tchannel 6";
  size_t at = dev->find(from);
  ASSERT_NE(at, std::string::npos);
  dev->replace(at, from.size(), "\t\tssid Caf\xe9\n\t\ttype AP\n\t\tchannel 6");
  fx.write_data("dev.txt", *dev);

  json doc = run_once(fx, {"--no-netlink"});
  ASSERT_EQ(doc["radios"].size(), 4u) << doc.dump();
  EXPECT_EQ(radio(doc, "wlan0", nullptr)["ssid"], "Caf\uFFFD");
  EXPECT_EQ(radio(doc, "ap-mld0", 1)["ssid"], "corvane lab");
  EXPECT_EQ(doc["stations"].size(), 3u);
}

TEST(SystemSourceOnce, DebugfsFilesThatWouldBlockOrExhaustDoNotHoldTheCollector) {
  // The driver's directory of phy0 holds a FIFO nobody writes to and a
  // sparse 1 GiB file; the one-shot run must end as usual.
  testing::SourceFixture fx;
  const std::string mt76 = fx.debugfs() + "/phy0/mt76";
  std::filesystem::create_directories(mt76);
  ASSERT_EQ(mkfifo((mt76 + "/tx_stats").c_str(), 0600), 0);
  int fd = ::open((mt76 + "/xmit-queues").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  ::close(fd);
  fx.dir().write("debugfs/phy0/mt76/rdd_monitor", "RDD 0: idle\n");

  json doc = run_once(fx, {"--no-netlink"}, 10.0);
  ASSERT_TRUE(doc.contains("hw")) << doc.dump();
  ASSERT_EQ(doc["hw"].size(), 2u) << doc["hw"].dump();
  const json& phy0 = doc["hw"][0];
  EXPECT_EQ(phy0["phy"], "phy0");
  EXPECT_EQ(phy0["readable"], true);
  EXPECT_EQ(phy0["tx"], json::array());
  EXPECT_EQ(phy0["queues"], json::array());
  EXPECT_EQ(phy0["rdd"], "RDD 0: idle");
}

// An iw parser fixture (sources/iw/fixtures) as the fake's interface listing.
void use_listing(const testing::SourceFixture& fx, const std::string& fixture) {
  auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "iw" / "fixtures" / fixture;
  auto text = testing::read_file(path.string());
  ASSERT_TRUE(text) << path;
  fx.write_data("dev.txt", *text);
}

const json& link_plan(const json& doc, const std::string& iface, json link) {
  for (const auto& l : doc["plan"]["links"]) {
    if (l["iface"] == iface && l["link"] == link) return l;
  }
  ADD_FAILURE() << "no link plan " << iface << " link " << link << " in " << doc["plan"].dump();
  static const json none;
  return none;
}

TEST(SystemSourceOnce, WdsClientCountsOnItsParentsRadio) {
  testing::SourceFixture fx;
  fx.load_data(testing::system_data_set("wds"));
  json doc = run_once(fx, {"--no-netlink"});

  // wlan0.sta1 is no radio of its own.
  ASSERT_EQ(doc["radios"].size(), 2u) << doc["radios"].dump();
  EXPECT_EQ(doc["radios"][0]["iface"], "wlan0-1");
  EXPECT_EQ(doc["radios"][0]["stations"], 0);
  const json& w0 = radio(doc, "wlan0", nullptr);
  EXPECT_EQ(w0["stations"], 2);

  ASSERT_EQ(doc["stations"].size(), 2u) << doc["stations"].dump();
  const json& wds = doc["stations"][0];
  EXPECT_EQ(wds["mac"], "3c:22:fb:aa:bb:02");
  EXPECT_EQ(wds["iface"], "wlan0");
  EXPECT_EQ(wds["phy"], "phy0");
  EXPECT_EQ(wds["signal"], -55);
  EXPECT_EQ(wds["tx_rate"]["mbps"], 144.4);
  EXPECT_EQ(wds["snr"], -55 - -92);  // against its parent's noise floor
  EXPECT_FALSE(wds["mbps_tx"].is_null());
}

TEST(SystemSourceOnce, PuncturingInPlaceIsNotAdvisedAgain) {
  // Link 1 of the MLD runs 160 MHz with its top sub-channel punctured, and
  // wlan0 80 MHz with its third; a strong neighbour sits on each of them.
  testing::SourceFixture fx;
  use_listing(fx, "iw_dev_punctured.txt");
  fx.load_data(testing::system_data_set("punctured"));
  json doc = run_once(fx, {"--no-netlink"});

  const json& l1 = link_plan(doc, "ap-mld0", 1);
  EXPECT_EQ(l1["width"], 160);
  EXPECT_EQ(l1["bins"][7]["freq"], 5320);
  EXPECT_EQ(l1["bins"][7]["busy"], true);
  EXPECT_EQ(l1["puncture"], nullptr);
  EXPECT_EQ(l1["puncture_note"], "the puncturing in place (0x80) already covers every busy subchannel");
  EXPECT_EQ(l1["clear_mhz"], 140);  // every bin but the punctured one

  const json& w0 = link_plan(doc, "wlan0", nullptr);
  EXPECT_EQ(w0["bins"][2]["busy"], true);
  EXPECT_EQ(w0["puncture"], nullptr);
  EXPECT_EQ(w0["puncture_note"], "the puncturing in place (0x4) already covers every busy subchannel");
  EXPECT_EQ(w0["clear_mhz"], 60);

  const json& l2 = link_plan(doc, "ap-mld0", 2);
  EXPECT_EQ(l2["puncture"], nullptr);
  EXPECT_EQ(l2["puncture_note"], nullptr);
  EXPECT_EQ(l2["clear_mhz"], 320);
}

TEST(SystemSourceOnce, NoIrChannelsAreNoCandidates) {
  // A regulatory domain where channels 149 to 165 are "no IR" and 52 to 64
  // are "no IR" DFS channels.
  testing::SourceFixture fx;
  fx.load_data(testing::system_data_set("no_ir"));
  json doc = run_once(fx, {"--no-netlink"});

  const json& plan = link_plan(doc, "wlan0", nullptr);
  std::map<uint32_t, bool> dfs_by_centre;
  for (const auto& c : plan["candidates"]) dfs_by_centre[c["center1"]] = c["dfs"];
  EXPECT_EQ(dfs_by_centre, (std::map<uint32_t, bool>{{5210, false}, {5290, true}})) << plan["candidates"].dump();
}

TEST(SystemSourceOnce, UnusualWidthsInTheDocument) {
  // An 80+80 channel shows its full 160 MHz with the first segment's centre;
  // a width iw could not name leaves the width out but keeps the centre.
  testing::SourceFixture fx;
  use_listing(fx, "iw_dev_widths.txt");
  fx.write_data("wlan1.station.txt", "");
  json doc = run_once(fx, {"--no-netlink"});

  const json& vht = radio(doc, "wlan0", nullptr);
  EXPECT_EQ(vht["freq"], 5180);
  EXPECT_EQ(vht["width"], 160);
  EXPECT_EQ(vht["center1"], 5210);
  const json& six = radio(doc, "wlan1", nullptr);
  EXPECT_EQ(six["width"], nullptr);
  EXPECT_EQ(six["center1"], 6105);

  // The planner lays out both 80 MHz segments.
  std::vector<uint32_t> bins;
  for (const auto& b : link_plan(doc, "wlan0", nullptr)["bins"]) bins.push_back(b["freq"]);
  EXPECT_EQ(bins, (std::vector<uint32_t>{5180, 5200, 5220, 5240, 5500, 5520, 5540, 5560}));
}

// "band freq" of every link plan, in plan order.
std::vector<std::string> planned_radios(const json& doc) {
  std::vector<std::string> out;
  for (const auto& l : doc["plan"]["links"]) {
    out.push_back(l["band"].get<std::string>() + " " + std::to_string(l["freq"].get<uint32_t>()));
  }
  return out;
}

TEST(SystemSourceOnce, OneWiphyWithARadioPerBandPlansEveryRadio) {
  // Three single-link APs of 6, 5 and 2.4 GHz, all on phy0, whose phy
  // description lists a wiphy radio per band.
  testing::SourceFixture fx;
  fx.load_data(testing::system_data_set("one_wiphy"));
  json doc = run_once(fx, {"--no-netlink"});

  ASSERT_EQ(doc["radios"].size(), 3u) << doc["radios"].dump();
  EXPECT_EQ(planned_radios(doc), (std::vector<std::string>{"6G 6195", "5G 5180", "2.4G 2437"}));
  for (const auto& l : doc["plan"]["links"]) {
    SCOPED_TRACE(l["iface"].get<std::string>());
    EXPECT_FALSE(l["candidates"].empty());
  }
  for (const auto& note : doc["plan"]["notes"]) {
    EXPECT_EQ(note.get<std::string>().find("channel list of"), std::string::npos) << note;
  }
}

TEST(SystemSourceOnce, ThreeHundredTwentyInTheUpperPositionIsACurrentCandidate) {
  // wlan0 runs 320 MHz centred on 6265: the position shifted by 160 MHz.
  testing::SourceFixture fx;
  fx.load_data(testing::system_data_set("one_wiphy"));
  json doc = run_once(fx, {"--no-netlink"});

  const json& six = link_plan(doc, "wlan0", nullptr);
  EXPECT_EQ(six["center1"], 6265);
  ASSERT_EQ(six["bins"].size(), 16u);
  EXPECT_EQ(six["bins"][0]["freq"], 6115);
  std::map<uint32_t, bool> current_by_centre;
  for (const auto& c : six["candidates"]) current_by_centre[c["center1"]] = c["current"];
  EXPECT_EQ(current_by_centre, (std::map<uint32_t, bool>{{6105, false},
                                                         {6265, true},
                                                         {6425, false},
                                                         {6585, false},
                                                         {6745, false},
                                                         {6905, false}}))
      << six["candidates"].dump();
}

TEST(SystemSourceOnce, APhyPerBandPlansOneEntryPerPhy) {
  // Older kernels: one phy per band, each with a guest AP beside the main
  // one on the same channel; the AP with clients is shown, else the first.
  testing::SourceFixture fx;
  fx.load_data(testing::system_data_set("phy_per_band"));
  json doc = run_once(fx, {"--no-netlink"});

  ASSERT_EQ(doc["radios"].size(), 5u) << doc["radios"].dump();
  std::vector<std::string> planned;
  for (const auto& l : doc["plan"]["links"]) planned.push_back(l["iface"]);
  EXPECT_EQ(planned, (std::vector<std::string>{"wlan2", "wlan1", "wlan0-1"}));
}

// The two AP MLDs of phy0, with a client that is not MLO on the 2.4 GHz link
// of ap-mld1; the driver lists its link in debugfs only.
void two_mlds(const testing::SourceFixture& fx) {
  fx.load_data(testing::system_data_set("two_mlds"));
  const std::string link = "debugfs/phy0/netdev:ap-mld1/stations/d0:81:7a:55:66:77/link-0";
  std::filesystem::create_directories(fx.dir().file(link));
  fx.dir().write(link + "/addr", "d0:81:7a:55:66:77\n");
}

TEST(SystemSourceOnce, TwoApMldsOnOneWiphyPlanEachRadioOnce) {
  testing::TempDir state;
  testing::SourceFixture fx({"SYSOURCE_IW_STATE=" + state.path()});
  two_mlds(fx);
  json doc = run_once(fx, {"--no-netlink"});

  ASSERT_EQ(doc["radios"].size(), 4u) << doc["radios"].dump();
  // The 5 GHz radio serves both MLDs; it is planned once, through the first.
  EXPECT_EQ(planned_radios(doc), (std::vector<std::string>{"2.4G 2437", "5G 5500", "6G 6135"}));
  EXPECT_EQ(link_plan(doc, "ap-mld1", 1)["freq"], 5500);
}

TEST(SystemSourceOnce, ClientOnAnApMldHasTheSnrItsSteeringReasonShows) {
  testing::TempDir state;
  testing::SourceFixture fx({"SYSOURCE_IW_STATE=" + state.path()});
  two_mlds(fx);
  json doc = run_once(fx, {"--no-netlink"});

  ASSERT_EQ(doc["stations"].size(), 1u) << doc["stations"].dump();
  const json& sta = doc["stations"][0];
  EXPECT_EQ(sta["mlo"], false);
  ASSERT_EQ(sta["links"].size(), 1u);
  EXPECT_EQ(sta["links"][0]["signal"], nullptr);
  EXPECT_EQ(sta["signal"], -45);
  EXPECT_EQ(radio(doc, "ap-mld1", 0)["noise"], -90);
  EXPECT_EQ(sta["snr"], 45);

  ASSERT_EQ(doc["steering"].size(), 1u) << doc["steering"].dump();
  EXPECT_EQ(doc["steering"][0]["reason"], "2.4G link is 70% busy, 5G link only 5%; client SNR 45 dB, 802.11ax");
  EXPECT_EQ(doc["steering"][0]["to_link"], 1);
}

TEST(SystemSourceOnce, NoSteeringTowardsALinkInItsAvailabilityCheck) {
  // By the second poll the 5 GHz radio of both MLDs runs its check.
  testing::TempDir iw_state, hostapd_state;
  testing::SourceFixture fx({"SYSOURCE_IW_STATE=" + iw_state.path()},
                            {"SYSOURCE_HOSTAPD_STATE=" + hostapd_state.path()});
  two_mlds(fx);
  json doc = run_once(fx, {"--no-netlink", "--allow-control", "--control-dry-run", "--steer-auto",
                           "--control-token-file", fx.dir().write("token", "0123456789abcdef")});

  EXPECT_EQ(radio(doc, "ap-mld1", 1)["busy_pct"], 5.0);
  EXPECT_EQ(doc["steering"], json::array());
  EXPECT_EQ(doc["stations"][0]["snr"], 45);
}

// Runs the daemon on the fake tools until some event passes `wanted` (at
// most 15 s) and returns those events.
json daemon_events(const testing::SourceFixture& fx, const std::function<bool(const json&)>& wanted) {
  const int port = testing::free_tcp_port();
  testing::RunningProgram daemon(
      testing::corvane_bin(),
      {"--iw", fx.iw(), "--hostapd-cli", fx.hostapd_cli(), "--debugfs", fx.debugfs(), "--any-driver",
       "--no-netlink", "--no-kmsg", "--interval", "0.3", "--listen", "127.0.0.1:" + std::to_string(port)});
  json found = json::array();
  testing::RunningProgram::wait_until(
      [&] {
        auto reply = testing::http_request(testing::RawConn::tcp(port), "GET", "/api/events");
        if (!reply || reply->status != 200) return false;
        found = json::array();
        for (const auto& e : json::parse(reply->body)) {
          if (wanted(e)) found.push_back(e);
        }
        return !found.empty();
      },
      15);
  if (found.empty()) ADD_FAILURE() << daemon.err();
  return found;
}

TEST(SystemSourceDaemon, HostapdStateChangeWithoutACheckHasNoCacText) {
  testing::TempDir state;  // the second status query of wlan1 finds it disabled
  testing::SourceFixture fx({}, {"SYSOURCE_HOSTAPD_STATE=" + state.path()});
  fx.load_data(testing::system_data_set("one_wiphy"));
  json hostapd = daemon_events(fx, [](const json& e) { return e["msg"].get<std::string>().starts_with("hostapd "); });
  ASSERT_EQ(hostapd.size(), 1u) << hostapd.dump();
  EXPECT_EQ(hostapd[0]["level"], "info");
  EXPECT_EQ(hostapd[0]["msg"], "hostapd wlan1: state ENABLED -> DISABLED");
}

TEST(SystemSourceDaemon, MloLinkEnteringCacRaisesADfsEventForThatLink) {
  testing::TempDir state;  // the second status query of link 1 finds it in its check
  testing::SourceFixture fx({}, {"SYSOURCE_HOSTAPD_STATE=" + state.path()});
  fx.load_data(testing::system_data_set("mld_dfs"));
  json dfs = daemon_events(fx, [](const json& e) { return e["kind"] == "dfs"; });
  ASSERT_EQ(dfs.size(), 1u) << dfs.dump();
  EXPECT_EQ(dfs[0]["level"], "warn");
  EXPECT_EQ(dfs[0]["msg"], "hostapd ap-mld0 link 1: state ENABLED -> DFS (CAC 57 s left)");
}

}  // namespace
}  // namespace corvane
