// The real corvane binary in one-shot mode on the fake tools: the system
// source's sample as it reaches the state document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sources_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;

json run_once(const testing::SourceFixture& fx, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--once",        "--json",           "--iw",    fx.iw(),
                                   "--hostapd-cli", fx.hostapd_cli(),   "--debugfs", fx.debugfs(),
                                   "--any-driver",  "--interval",       "0.5"};
  args.insert(args.end(), extra.begin(), extra.end());
  testing::RunResult r = testing::run_program(testing::corvane_bin(), args);
  EXPECT_EQ(r.status, 0) << r.err;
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

}  // namespace
}  // namespace corvane
