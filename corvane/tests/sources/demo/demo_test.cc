/*
 * Pins the demo source down to exact numbers: its random generator, the first sample, the parts
 * that stay fixed and the way counters grow from one sample to the next. The tests hand the source
 * a clock of their own and start from the fixed seed, so every value can be foreseen. Each sample
 * moves both the generator state and the clock, which makes the expected values depend on the
 * number of draws and readings and on their order. Adding, removing or reordering a draw in the
 * source therefore shifts the numbers that follow it.
 */
#include "demo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A clock that starts at `start` and moves one second per reading.
DemoClock stepping_clock(system_clock::time_point start) {
  // The time is held by a shared pointer so that copies of the lambda advance one common clock
  // instead of each keeping its own.
  auto t = std::make_shared<system_clock::time_point>(start);
  return [t] {
    // The value from before the step is returned, so the first reading is `start` itself.
    auto now = *t;
    *t += seconds(1);
    return now;
  };
}

const system_clock::time_point kT0{seconds(1700000000)};

TEST(DemoRng, FirstUniformsFromTheSeed) {
  uint64_t s = DEMO_SEED;
  // Compared without tolerance, because every bit of the sequence matters to the values pinned
  // below.
  EXPECT_EQ(rng_uniform(s), 0.052790873358508184);
  EXPECT_EQ(rng_uniform(s), 0.33112028100185353);
  EXPECT_EQ(rng_uniform(s), 0.6573173557412489);
  uint64_t a = DEMO_SEED, b = DEMO_SEED;
  double sum = 0.0;
  // A normal value is twelve uniforms added up, less their expected sum of 6. The spread comes out
  // as 1, since each uniform has a variance of 1/12.
  for (int i = 0; i < 12; ++i) sum += rng_uniform(a);
  EXPECT_EQ(rng_normal(b), sum - 6.0);
  // Equal states prove that one normal value costs exactly twelve draws, which the draw count of a
  // whole sample relies on.
  EXPECT_EQ(a, b);
}

TEST(DemoSource, FirstSampleIsPinned) {
  DemoSource src(stepping_clock(kT0));
  EXPECT_TRUE(src.is_demo());
  Sample s = src.sample();

  // One sample takes exactly 89 draws.
  uint64_t expect = DEMO_SEED;
  // Replays the draws on a separate state. The fixed number checked afterwards also catches a
  // change to the generator itself, which this loop would follow.
  for (int i = 0; i < 89; ++i) rng_next(expect);
  EXPECT_EQ(src.rng_state(), expect);
  EXPECT_EQ(src.rng_state(), 0xba24b9e56017853aULL);

  ASSERT_EQ(s.stations.size(), 4u);
  const Station& mlo = s.stations[0];
  EXPECT_EQ(mlo.mac, "a4:83:e7:10:20:30");
  EXPECT_TRUE(mlo.mlo);
  ASSERT_EQ(mlo.links.size(), 3u);
  struct LinkExpect {
    uint64_t tb, rb, tp, rp, rt, tf;
    int32_t sig;
  };
  const LinkExpect links[] = {
      {1006395, 201279, 838, 167, 100, 2, -60},
      {41628263, 8325652, 34690, 6938, 2081, 52, -52},
      {131629369, 26325873, 109691, 21938, 9872, 246, -49},
  };
  uint64_t tb_sum = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    const LinkStats& l = mlo.links[i].stats;
    EXPECT_EQ(mlo.links[i].id, i);
    EXPECT_EQ(l.tx_bytes, links[i].tb);
    EXPECT_EQ(l.rx_bytes, links[i].rb);
    EXPECT_EQ(l.tx_pkts, links[i].tp);
    EXPECT_EQ(l.rx_pkts, links[i].rp);
    EXPECT_EQ(l.tx_retries, links[i].rt);
    EXPECT_EQ(l.tx_failed, links[i].tf);
    EXPECT_EQ(l.signal, links[i].sig);
    // The link address is the station's with a6 for a4 in the first byte and the link id as the
    // last digit, so link 2 ends in 32.
    EXPECT_EQ(l.addr, "a6:83:e7:10:20:3" + std::to_string(i));
    EXPECT_FALSE(mlo.links[i].freq.has_value());
    tb_sum += links[i].tb;
  }
  // Written as the product so that the comparison is with the same rounded double.
  EXPECT_EQ(mlo.links[0].stats.rx_rate->mbps, 0.8 * 286.7);
  // The station total is the sum of its links: 1006395 + 41628263 + 131629369 = 174264027.
  EXPECT_EQ(mlo.stats.tx_bytes, tb_sum);
  EXPECT_EQ(mlo.stats.chains, (std::vector<int32_t>{-50, -47}));
  // The station reports the strongest of its links, here -49 of link 2, against -60 and -52.
  EXPECT_EQ(mlo.stats.signal, -49);
  EXPECT_EQ(mlo.stats.tx_airtime_us, 210000u);
  EXPECT_EQ(mlo.stats.rx_airtime_us, 90000u);
  EXPECT_EQ(mlo.stats.connected_s, 3601u);  // one clock step after creation
  EXPECT_EQ(mlo.stats.tx_rate->mcs, 13u);

  struct SingleExpect {
    const char* mac;
    uint32_t link;
    uint64_t tb;
    int32_t sig;
    uint64_t inactive;
    uint32_t nss;
  };
  const SingleExpect singles[] = {
      {"3c:22:fb:aa:bb:cc", 1, 97404386, -62, 455, 2},
      {"b8:27:eb:01:02:03", 0, 358709, -74, 102, 1},
      {"d0:81:7a:55:66:77", 0, 1978061, -64, 686, 2},
  };
  for (size_t i = 0; i < 3; ++i) {
    // Station 0 is the MLO one, so the single-link stations start at index 1.
    const Station& st = s.stations[i + 1];
    EXPECT_EQ(st.mac, singles[i].mac);
    EXPECT_FALSE(st.mlo);
    ASSERT_EQ(st.links.size(), 1u);
    EXPECT_EQ(st.links[0].id, singles[i].link);
    EXPECT_EQ(st.stats.tx_bytes, singles[i].tb);
    EXPECT_EQ(st.stats.signal, singles[i].sig);
    // The second chain is always 3 below the signal, for example -62 and -65 for the first of
    // these stations.
    EXPECT_EQ(st.stats.chains, (std::vector<int32_t>{singles[i].sig, singles[i].sig - 3}));
    EXPECT_EQ(st.stats.inactive_ms, singles[i].inactive);
    EXPECT_EQ(st.stats.tx_rate->nss, singles[i].nss);
    EXPECT_EQ(st.stats.connected_s, 5400u);
    EXPECT_EQ(st.links[0].stats.tx_bytes, st.stats.tx_bytes);
    EXPECT_EQ(st.links[0].stats.inactive_ms, st.stats.inactive_ms);
  }

  const std::vector<SurveyEntry>& survey = s.survey.at("wlan0");
  ASSERT_EQ(survey.size(), 3u);
  // busy 67, 14 and 9 percent of 2000 ms
  const uint64_t busy_ms[] = {1340, 280, 180};
  const uint32_t freqs[] = {2437, 5180, 5975};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(survey[i].freq, freqs[i]);
    EXPECT_EQ(survey[i].active_ms, 2000u);
    EXPECT_EQ(survey[i].busy_ms, busy_ms[i]);
    // Whole-number arithmetic, multiplied before it is divided: 1340 ms busy gives 402 ms
    // receiving and, by the next line, 335 ms transmitting.
    EXPECT_EQ(survey[i].receive_ms, busy_ms[i] * 3 / 10);
    EXPECT_EQ(survey[i].transmit_ms, busy_ms[i] / 4);
  }

  ASSERT_EQ(s.hw.size(), 1u);
  std::vector<int64_t> queued;
  for (const TxQueue& q : s.hw[0].queues) queued.push_back(q.queued);
  EXPECT_EQ(queued, (std::vector<int64_t>{38, 15, 12, 34, 5}));
  EXPECT_EQ(s.hw[0].tx[0].ba_miss, 200u);
  EXPECT_EQ(s.hw[0].tx[0].success, 71200u);
  EXPECT_EQ(s.hw[0].tx[2].amsdu, (std::vector<uint64_t>{30, 20, 10, 14, 2, 1, 1, 0}));
  EXPECT_TRUE(s.errors.empty());
}

TEST(DemoSource, FixedPartsOfEverySample) {
  DemoSource src(stepping_clock(kT0));
  Sample s = src.sample();
  ASSERT_EQ(s.interfaces.size(), 1u);
  const IwInterface& ifc = s.interfaces[0];
  EXPECT_EQ(ifc.name, "wlan0");
  EXPECT_FALSE(ifc.freq.has_value());
  ASSERT_EQ(ifc.links.size(), 3u);
  EXPECT_EQ(ifc.links.at(1).addr, "02:00:00:00:00:02");
  EXPECT_EQ(ifc.links.at(2).center1, 6025u);

  ASSERT_TRUE(s.channels.has_value());
  const std::vector<ChannelInfo>& ch = s.channels->at("phy0");
  ASSERT_EQ(ch.size(), 95u);
  size_t radar = 0;
  // Adds each flag as 0 or 1, which counts the channels marked as radar.
  for (const ChannelInfo& c : ch) radar += c.radar;
  EXPECT_EQ(radar, 16u);
  EXPECT_EQ(ch.back().freq, 7115u);
  EXPECT_EQ(ch.back().channel, 233u);

  ASSERT_EQ(s.scan_events.size(), 1u);
  EXPECT_EQ(s.scan_events[0].freqs.size(), 95u);
  // Eleven frequencies come before 5180, so this index fixes where the 5 GHz channels begin.
  EXPECT_EQ(s.scan_events[0].freqs[11], 5180u);
  // The sample reads the clock twice: at its start and before the lists.
  EXPECT_EQ(s.scan_events[0].ts, 1700000002.0);
  ASSERT_TRUE(s.scan.has_value());
  // The scan is dated three seconds before the second clock reading, which makes it 1699999999.
  EXPECT_EQ(s.scan->time, 1700000002.0 - 3.0);
  const std::vector<ScanBss>& bss = s.scan->bss.at("wlan0");
  ASSERT_EQ(bss.size(), 9u);
  EXPECT_EQ(bss.back().bssid, "02:00:00:00:00:02");
  EXPECT_EQ(bss[7].freq, 6035u);
  EXPECT_EQ(s.hostapd.at("wlan0").at("state"), "ENABLED");
}

TEST(DemoSource, CountersOnlyGrowAndTheClockDrivesConnectedTime) {
  DemoSource src(stepping_clock(kT0));  // created at kT0
  Sample a = src.sample();              // reads kT0 + 1 and + 2
  Sample b = src.sample();              // reads kT0 + 3 and + 4
  EXPECT_EQ(a.stations[0].stats.connected_s, 3601u);
  // Each sample takes two readings, so the second one starts at kT0 + 3 and the connected time is
  // 3600 + 3.
  EXPECT_EQ(b.stations[0].stats.connected_s, 3603u);
  for (size_t i = 0; i < a.stations.size(); ++i) {
    const LinkStats& x = a.stations[i].stats;
    const LinkStats& y = b.stations[i].stats;
    EXPECT_GT(*y.tx_bytes, *x.tx_bytes);
    // Failures are only required not to fall, as a single step may add none.
    EXPECT_GE(*y.tx_failed, *x.tx_failed);
    EXPECT_GT(*y.tx_airtime_us, *x.tx_airtime_us);
  }
  EXPECT_EQ(b.hw[0].tx[0].ba_miss, 400u);
  EXPECT_EQ(b.survey.at("wlan0")[0].active_ms, 4000u);
  uint64_t expect = DEMO_SEED;
  // Two samples at 89 draws each make 178, so the second sample draws as often as the first.
  for (int i = 0; i < 178; ++i) rng_next(expect);
  EXPECT_EQ(src.rng_state(), expect);
}

TEST(DemoSource, ClockBeforeTheEpoch) {
  DemoSource src([] { return system_clock::time_point{seconds(-5)}; });
  Sample s = src.sample();
  // The clock stands still at -5 seconds, so no time has passed since the source was made and only
  // the initial 3600 remains.
  EXPECT_EQ(s.stations[0].stats.connected_s, 3600u);
  // A time before the epoch is raised to 0 first and the three seconds are taken off afterwards,
  // so the result is -3 and not -8.
  EXPECT_EQ(s.scan->time, -3.0);
  EXPECT_EQ(s.scan_events[0].ts, 0.0);
}

}  // namespace
}  // namespace corvane
