#include "airtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "json_writer.h"

namespace corvane {
namespace {

// Drives the analysis tick by tick: each station is given the airtime it
// used since the previous tick, and the harness keeps the cumulative
// counters the driver would report.
class AirtimeHarness {
 public:
  explicit AirtimeHarness(bool automatic = true)
      : state_(airtime_state_new(AirtimeSettings{}, automatic)) {}

  struct Use {
    Use(std::string m, uint64_t used, double rate, std::optional<uint32_t> w = std::nullopt,
        std::string i = "wlan0")
        : mac(std::move(m)), used_us(used), mbps(rate), weight(w), iface(std::move(i)) {}
    std::string mac;
    uint64_t used_us;
    double mbps;
    std::optional<uint32_t> weight;
    std::string iface;
  };

  AirtimeResult tick(const std::vector<Use>& uses, double dt = 1.0) {
    now_ += dt;
    std::vector<Station> stations;
    for (const Use& u : uses) {
      uint64_t& c = counters_[u.iface + "|" + u.mac];
      c += u.used_us;
      Station s;
      s.mac = u.mac;
      s.iface = u.iface;
      // Split over both counters to show that they are added.
      s.stats.tx_airtime_us = c - c / 4;
      s.stats.rx_airtime_us = c / 4;
      s.stats.mbps_tx = u.mbps;
      s.stats.airtime_weight = u.weight;
      stations.push_back(s);
    }
    return analyse_airtime(state_, stations, now_);
  }

  AirtimeState& state() { return state_; }
  void reset_counter(const std::string& mac) { counters_["wlan0|" + mac] = 0; }

 private:
  AirtimeState state_;
  double now_ = 1000.0;
  std::map<std::string, uint64_t> counters_;
};

const AirtimeRow* row_of(const AirtimeResult& r, const std::string& mac) {
  for (const auto& row : r.rows) {
    if (row.mac == mac) return &row;
  }
  return nullptr;
}

// A takes two thirds of the airtime for a quarter of B's and C's rate.
std::vector<AirtimeHarness::Use> worked_example(std::optional<uint32_t> weight = std::nullopt) {
  return {{"aa", 600000, 10.0, weight}, {"bb", 200000, 40.0, weight}, {"cc", 100000, 20.0, weight}};
}

TEST(Airtime, WorkedExampleRowsAndReason) {
  AirtimeHarness h;
  AirtimeResult first = h.tick(worked_example());
  EXPECT_TRUE(first.rows.empty()) << "a station's first tick gives no row";

  AirtimeResult r = h.tick(worked_example());
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0].mac, "aa");
  EXPECT_EQ(r.rows[1].mac, "bb");
  EXPECT_EQ(r.rows[2].mac, "cc");
  const AirtimeRow& a = r.rows[0];
  EXPECT_EQ(a.iface, "wlan0");
  EXPECT_DOUBLE_EQ(a.share_pct, 66.7);
  EXPECT_DOUBLE_EQ(a.mbps, 10.0);
  EXPECT_EQ(a.efficiency, 0.15);
  EXPECT_EQ(a.weight, std::nullopt);
  EXPECT_EQ(a.suggested, 128u);
  EXPECT_TRUE(a.hog);
  EXPECT_FALSE(a.throttled);
  EXPECT_EQ(a.reason,
            "uses 67% of the airtime for 10.0 Mbit/s (0.15 Mbit/s per % vs 1.80 for the others)");
  for (const AirtimeRow* other : {&r.rows[1], &r.rows[2]}) {
    EXPECT_FALSE(other->hog);
    EXPECT_EQ(other->suggested, 256u);
    EXPECT_EQ(other->reason, "");
    EXPECT_EQ(other->efficiency, 1.8);
  }
  EXPECT_DOUBLE_EQ(r.rows[1].share_pct, 22.2);
  EXPECT_DOUBLE_EQ(r.rows[2].share_pct, 11.1);
  EXPECT_TRUE(r.actions.empty()) << "one hog sample is not a streak";

  JsonWriter w;
  write_json(w, a);
  EXPECT_EQ(w.str(),
            "{\"mac\":\"aa\",\"iface\":\"wlan0\",\"share_pct\":66.7,\"mbps\":10.0,"
            "\"efficiency\":0.15,\"weight\":null,\"suggested\":128,\"hog\":true,"
            "\"throttled\":false,\"reason\":\"uses 67% of the airtime for 10.0 Mbit/s (0.15 "
            "Mbit/s per % vs 1.80 for the others)\"}");
}

TEST(Airtime, ThrottleAfterThreeHogTicksAndRestoreAfterFive) {
  AirtimeHarness h;
  h.tick(worked_example());
  EXPECT_TRUE(h.tick(worked_example()).actions.empty());
  EXPECT_TRUE(h.tick(worked_example()).actions.empty());
  AirtimeResult third = h.tick(worked_example());
  ASSERT_EQ(third.actions.size(), 1u);
  EXPECT_EQ(third.actions[0].iface, "wlan0");
  EXPECT_EQ(third.actions[0].mac, "aa");
  EXPECT_EQ(third.actions[0].weight, 128u);
  EXPECT_FALSE(row_of(third, "aa")->throttled) << "the row shows the state before the action";
  EXPECT_EQ(h.state().throttled.at("aa"), "wlan0");

  // Still a hog: not throttled twice, and the row says so with the hog reason.
  AirtimeResult fourth = h.tick(worked_example());
  EXPECT_TRUE(fourth.actions.empty());
  EXPECT_TRUE(row_of(fourth, "aa")->throttled);
  EXPECT_TRUE(row_of(fourth, "aa")->hog);
  EXPECT_EQ(row_of(fourth, "aa")->reason.substr(0, 5), "uses ");

  // Fair use from now on: four quiet ticks, then the restore on the fifth.
  std::vector<AirtimeHarness::Use> fair = {
      {"aa", 300000, 30.0}, {"bb", 300000, 30.0}, {"cc", 300000, 30.0}};
  for (int i = 0; i < 4; ++i) {
    AirtimeResult r = h.tick(fair);
    EXPECT_TRUE(r.actions.empty()) << "tick " << i;
    EXPECT_EQ(row_of(r, "aa")->reason, "throttled by this daemon");
    EXPECT_FALSE(row_of(r, "aa")->hog);
  }
  AirtimeResult restore = h.tick(fair);
  ASSERT_EQ(restore.actions.size(), 1u);
  EXPECT_EQ(restore.actions[0].mac, "aa");
  EXPECT_EQ(restore.actions[0].weight, 256u);
  EXPECT_TRUE(h.state().throttled.empty());
  EXPECT_TRUE(h.state().ok_streak.empty());
  EXPECT_FALSE(row_of(h.tick(fair), "aa")->throttled);
}

TEST(Airtime, HogTickResetsRestoreCount) {
  AirtimeHarness h;
  for (int i = 0; i < 4; ++i) h.tick(worked_example());
  ASSERT_TRUE(h.state().throttled.contains("aa"));
  std::vector<AirtimeHarness::Use> fair = {
      {"aa", 300000, 30.0}, {"bb", 300000, 30.0}, {"cc", 300000, 30.0}};
  for (int i = 0; i < 4; ++i) h.tick(fair);
  h.tick(worked_example());  // a hog again: the count of quiet ticks starts over
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(h.tick(fair).actions.empty());
  EXPECT_EQ(h.tick(fair).actions.size(), 1u);
}

TEST(Airtime, NoAutomaticActionsWhenAutoIsOff) {
  AirtimeHarness h(/*automatic=*/false);
  for (int i = 0; i < 6; ++i) {
    AirtimeResult r = h.tick(worked_example());
    EXPECT_TRUE(r.actions.empty());
    if (i > 0) {
      EXPECT_TRUE(row_of(r, "aa")->hog);
    }
  }
  EXPECT_TRUE(h.state().throttled.empty());
  EXPECT_EQ(h.state().hog_streak.at("aa"), 5u);
}

TEST(Airtime, HogAlreadyAtSuggestedWeightIsNeverThrottled) {
  AirtimeHarness h;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(h.tick(worked_example(128)).actions.empty());
  EXPECT_EQ(h.state().hog_streak.at("aa"), 5u);
  EXPECT_TRUE(h.state().throttled.empty());
}

TEST(Airtime, KnownDifferentWeightIsThrottled) {
  AirtimeHarness h;
  for (int i = 0; i < 3; ++i) h.tick(worked_example(256));
  AirtimeResult r = h.tick(worked_example(256));
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(r.actions[0].weight, 128u);
  EXPECT_TRUE(h.state().throttled.contains("aa"));
}

TEST(Airtime, JudgementGates) {
  struct Case {
    const char* name;
    std::vector<AirtimeHarness::Use> uses;
    bool a_hog;
    uint32_t a_suggested;
  } cases[] = {
      // B is below 2 % of the interval, so only A is active.
      {"one active station", {{"aa", 600000, 1.0, 77}, {"bb", 19999, 50.0}}, false, 77},
      {"one active, weight unknown", {{"aa", 600000, 1.0}, {"bb", 10000, 50.0}}, false, 256},
      // Together below 5 % of the time: nothing is judged.
      {"busy below min", {{"aa", 25000, 0.1}, {"bb", 20000, 50.0}}, false, 256},
      {"busy at min", {{"aa", 30000, 0.1}, {"bb", 20000, 50.0}}, true, 213},
      // share 0.9 of two active stations: 128 / 0.9 = 142.2.
      {"share 0.9", {{"aa", 900000, 1.0}, {"bb", 100000, 50.0}}, true, 142},
      // share exactly 0.5 is enough.
      {"share at 0.5", {{"aa", 500000, 1.0}, {"bb", 500000, 50.0}}, true, 256},
      {"share below 0.5", {{"aa", 499000, 1.0}, {"bb", 501000, 50.0}}, false, 256},
      // The efficiency must be strictly below half the median: 50 / 50 % =
      // 1.0 for B, so A at 0.5 per % is not a hog, just below it is.
      {"efficiency at half", {{"aa", 500000, 25.0}, {"bb", 500000, 50.0}}, false, 256},
      {"efficiency below half", {{"aa", 500000, 24.99}, {"bb", 500000, 50.0}}, true, 256},
      // Without throughput at all A still is a hog (0 < anything positive).
      {"no throughput", {{"aa", 800000, 0.0}, {"bb", 200000, 10.0}}, true, 160},
  };
  for (const Case& c : cases) {
    AirtimeHarness h(false);
    h.tick(c.uses);
    AirtimeResult r = h.tick(c.uses);
    const AirtimeRow* a = row_of(r, "aa");
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->hog, c.a_hog) << c.name;
    EXPECT_EQ(a->suggested, c.a_suggested) << c.name;
  }
}

TEST(Airtime, MedianIsTheUpperOneOfOtherActiveStations) {
  // Others: B 1.0 and C 3.0 Mbit/s per %; the upper median 3.0 makes A
  // (1.2 per %) a hog, the lower one (1.0) would not.
  AirtimeHarness h(false);
  std::vector<AirtimeHarness::Use> uses = {
      {"aa", 500000, 60.0}, {"bb", 250000, 25.0}, {"cc", 250000, 75.0}};
  h.tick(uses);
  AirtimeResult r = h.tick(uses);
  EXPECT_TRUE(row_of(r, "aa")->hog);
  EXPECT_EQ(row_of(r, "aa")->reason,
            "uses 50% of the airtime for 60.0 Mbit/s (1.20 Mbit/s per % vs 3.00 for the others)");
}

TEST(Airtime, InactiveOthersAndSameMacAreNotCompared) {
  // The only other station with a rate uses under 2 % of the interval and
  // the same MAC on another interface does not count: no median, no hog.
  AirtimeHarness h(false);
  std::vector<AirtimeHarness::Use> uses = {{"aa", 900000, 1.0},
                                           {"aa", 80000, 90.0, std::nullopt, "wlan1"},
                                           {"bb", 19000, 90.0}};
  h.tick(uses);
  AirtimeResult r = h.tick(uses);
  ASSERT_EQ(r.rows.size(), 3u);
  for (const auto& row : r.rows) EXPECT_FALSE(row.hog) << row.mac << " " << row.iface;
}

TEST(Airtime, SuggestedWeightIsClampedToMinimum) {
  // 20 active stations: base 12.8, 12.8 / 0.5 rounds to 26, clamped to 32.
  std::vector<AirtimeHarness::Use> uses = {{"hog", 500000, 1.0}};
  for (int i = 0; i < 19; ++i) uses.push_back({"s" + std::to_string(i), 26000, 10.0});
  AirtimeHarness h(false);
  h.tick(uses);
  AirtimeResult r = h.tick(uses);
  const AirtimeRow* hog = row_of(r, "hog");
  ASSERT_NE(hog, nullptr);
  EXPECT_TRUE(hog->hog);
  EXPECT_EQ(hog->suggested, 32u);
}

TEST(Airtime, CounterResetAndClockGiveNoRowThatTick) {
  AirtimeHarness h;
  std::vector<AirtimeHarness::Use> uses = {{"aa", 100000, 1.0}, {"bb", 100000, 1.0}};
  h.tick(uses);
  ASSERT_EQ(h.tick(uses).rows.size(), 2u);
  h.reset_counter("aa");  // re-associated: the counter starts again lower
  AirtimeResult r = h.tick(uses);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].mac, "bb");
  EXPECT_EQ(h.tick(uses).rows.size(), 2u) << "the next tick has a row again";
  EXPECT_TRUE(h.tick(uses, 0.0).rows.empty()) << "a clock that did not advance";
}

TEST(Airtime, StationsWithoutCountersAreLeftOut) {
  AirtimeState st = airtime_state_new(AirtimeSettings{}, true);
  Station s;
  s.mac = "aa";
  s.iface = "wlan0";
  s.stats.mbps_tx = 5.0;
  std::vector<Station> list = {s};
  EXPECT_TRUE(analyse_airtime(st, list, 1.0).rows.empty());
  EXPECT_TRUE(analyse_airtime(st, list, 2.0).rows.empty());
  EXPECT_TRUE(st.prev_counters.empty());

  // Only the receive counter: still counted.
  list[0].stats.rx_airtime_us = 1000;
  analyse_airtime(st, list, 3.0);
  list[0].stats.rx_airtime_us = 500000;
  ASSERT_EQ(analyse_airtime(st, list, 4.0).rows.size(), 1u);
}

TEST(Airtime, NoAirtimeUsedGivesZeroSharesNotNaN) {
  AirtimeHarness h;
  std::vector<AirtimeHarness::Use> idle = {{"aa", 0, 5.0}, {"bb", 0, 0.0}};
  h.tick(idle);
  AirtimeResult r = h.tick(idle);
  ASSERT_EQ(r.rows.size(), 2u);
  for (const auto& row : r.rows) {
    EXPECT_EQ(row.share_pct, 0.0);
    EXPECT_FALSE(std::isnan(row.mbps));
    EXPECT_EQ(row.efficiency, std::nullopt);
    EXPECT_FALSE(row.hog);
    JsonWriter w;
    write_json(w, row);
    EXPECT_NE(w.str().find("\"share_pct\":0.0,"), std::string::npos) << w.str();
  }
  EXPECT_EQ(r.rows[0].mac, "aa");
}

TEST(Airtime, EqualSharesKeepStationOrder) {
  AirtimeHarness h(false);
  std::vector<AirtimeHarness::Use> uses = {
      {"cc", 100000, 1.0}, {"aa", 300000, 1.0}, {"bb", 100000, 1.0}, {"dd", 300000, 1.0}};
  h.tick(uses);
  AirtimeResult r = h.tick(uses);
  ASSERT_EQ(r.rows.size(), 4u);
  EXPECT_EQ(r.rows[0].mac, "aa");
  EXPECT_EQ(r.rows[1].mac, "dd");
  EXPECT_EQ(r.rows[2].mac, "cc");
  EXPECT_EQ(r.rows[3].mac, "bb");
}

TEST(Airtime, LeavingStationIsPrunedButKeepsItsStreak) {
  AirtimeHarness h;
  for (int i = 0; i < 4; ++i) h.tick(worked_example());
  ASSERT_TRUE(h.state().throttled.contains("aa"));
  ASSERT_EQ(h.state().hog_streak.at("aa"), 3u);

  // A leaves for one tick: its counter and throttle record go, its streak stays.
  h.tick({{"bb", 200000, 40.0}, {"cc", 100000, 20.0}});
  EXPECT_FALSE(h.state().prev_counters.contains("wlan0|aa"));
  EXPECT_FALSE(h.state().throttled.contains("aa"));
  EXPECT_EQ(h.state().hog_streak.at("aa"), 3u);

  // Back again: no entry on its first tick, then a hog with a long streak
  // that is throttled at once because it is no longer recorded as throttled.
  EXPECT_TRUE(h.tick(worked_example()).actions.empty());
  AirtimeResult r = h.tick(worked_example());
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(h.state().hog_streak.at("aa"), 4u);
}

TEST(Airtime, ThrottleRecordFollowsItsInterface) {
  // A throttled MAC that shows up on another interface is a different key:
  // the record of the old interface is pruned.
  AirtimeHarness h;
  for (int i = 0; i < 4; ++i) h.tick(worked_example());
  ASSERT_TRUE(h.state().throttled.contains("aa"));
  h.tick({{"aa", 600000, 10.0, std::nullopt, "wlan1"}, {"bb", 200000, 40.0}});
  EXPECT_FALSE(h.state().throttled.contains("aa"));
}

}  // namespace
}  // namespace corvane
