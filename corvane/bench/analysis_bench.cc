// Cost of the per-tick analyses on a dense access point: the channel
// planner with 12 radios up to 320 MHz wide, 300 cached neighbours and the
// full 6 GHz channel list, and the airtime and steering analyses over 256
// stations.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "airtime.h"
#include "planner.h"
#include "steering.h"

namespace corvane {
namespace {

// Only the low 16 bits of i reach the address, so 0 to 65535 give distinct ones: 0x1003 becomes
// 02:00:00:00:10:03. The 17 characters and the terminator exactly fill buf.
std::string mac_of(int i) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
  return buf;
}

struct DenseAp {
  std::vector<Radio> radios;
  SurveyMap survey;
  ScanTimes scan_times;
  ChannelLists channels;
  NeighbourView view;
  double now = 1.7e9;

  DenseAp() {
    // One phy with every band, as on a single-wiphy MT7996.
    std::vector<ChannelInfo>& list = channels["phy0"];
    // The channel number comes from the frequency: 2412 gives (2412 - 2407) / 5 = 1 and 2472 gives
    // 13. The loops below do the same with the base of their band, so 5180 gives 36.
    for (uint32_t f = 2412; f <= 2472; f += 5) list.push_back({f, (f - 2407) / 5, false, false});
    for (uint32_t f = 5180; f <= 5320; f += 20) list.push_back({f, (f - 5000) / 5, false, f >= 5260});
    for (uint32_t f = 5500; f <= 5720; f += 20) list.push_back({f, (f - 5000) / 5, false, true});
    for (uint32_t f = 5745; f <= 5885; f += 20) list.push_back({f, (f - 5000) / 5, false, false});
    // This one stands outside the loop's formula: 5935 - 5950 would wrap around in unsigned
    // arithmetic. The loop after it runs from channel 1 at 5955 to 233 at 7115, which brings the
    // list to 101 channels.
    list.push_back({5935, 2, false, false});
    for (uint32_t f = 5955; f <= 7115; f += 20) list.push_back({f, (f - 5950) / 5, false, false});

    struct Link {
      const char* band;
      uint32_t freq, width, center1;
    } links[] = {{"2.4G", 2437, 20, 2437}, {"5G", 5180, 160, 5250}, {"6G", 5955, 320, 6105},
                 {"5G", 5745, 80, 5775}};
    for (int i = 0; i < 12; ++i) {
      // The quotient i / 4 picks the interface and the remainder the link: i = 6 is link 2 of
      // wlan1, the 320 MHz one at 5955.
      const Link& l = links[i % 4];
      Radio r;
      r.iface = "wlan" + std::to_string(i / 4);
      r.phy = "phy0";
      r.link = static_cast<uint32_t>(i % 4);
      r.kind = "AP";
      r.freq = l.freq;
      r.band = l.band;
      r.width = l.width;
      r.center1 = l.center1;
      r.addr = mac_of(0x1000 + i);
      r.eht = true;
      r.noise = -92;
      // The 5180 MHz radios are the loaded ones at 75 percent; the others lie between 10 (i = 0)
      // and 21 (i = 11).
      r.busy_pct = i % 4 == 1 ? 75.0 : 10.0 + i;
      r.stations = 20;
      // Distinct phys per interface so that all twelve are planned.
      r.phy = "phy" + std::to_string(i / 4);
      // For the first four radios this assigns the phy0 list to itself. Since list refers into
      // channels and is read again below, the container must keep references valid while phy1 and
      // phy2 are inserted.
      channels[*r.phy] = list;
      radios.push_back(r);
    }
    for (int iface = 0; iface < 3; ++iface) {
      const std::string name = "wlan" + std::to_string(iface);
      std::vector<ScanBss>& bss = view.lists[name];
      for (int k = 0; k < 100; ++k) {
        ScanBss b;
        b.bssid = mac_of(k + iface * 100);
        // 7 and 101 share no factor, so the 100 neighbours of an interface land on 100 different
        // channels: k = 15 takes index 105 % 101 = 4, which is 2432 MHz.
        b.freq = list[static_cast<size_t>(k * 7) % list.size()].freq;
        b.signal = -95.0 + (k % 50);
        b.last_seen_ms = static_cast<uint64_t>(k) * 1000;
        bss.push_back(b);
      }
      for (const ChannelInfo& c : list) {
        SurveyEntry e;
        e.freq = c.freq;
        e.in_use = c.freq == 5180;
        e.active_ms = 100000;
        e.busy_ms = 20000;
        survey[name].push_back(e);
        // Matches 5935 and every second 6 GHz channel from 5975 to 7095, 30 of the 101. The rest
        // get no scan time at all, so the planner sees both cases.
        if (c.freq % 40 == 15) scan_times[name][c.freq] = now - 60.0;
      }
    }
    view.last_scan = now - 30.0;
  }
};

void BM_PlanChannelsDense(benchmark::State& st) {
  DenseAp ap;
  // The input holds a pointer to ap.view, so ap has to outlive it.
  PlanInput in{ap.radios, ap.survey, ap.scan_times, ap.channels, ap.now, &ap.view};
  size_t candidates = 0;
  for (auto _ : st) {
    Plan p = plan_channels(in);
    // Starting again from zero makes the counter the candidates of one plan, not a sum over all
    // iterations.
    candidates = 0;
    for (const auto& l : p.links) candidates += l.candidates.size();
    benchmark::DoNotOptimize(p);
  }
  st.counters["links"] = static_cast<double>(ap.radios.size());
  st.counters["candidates"] = static_cast<double>(candidates);
}
BENCHMARK(BM_PlanChannelsDense)->Unit(benchmark::kMicrosecond);

// The airtime counters are totals since tick 0, so calls with rising ticks give the same 256
// stations with steadily growing counters.
std::vector<Station> stations_256(uint64_t tick) {
  std::vector<Station> out;
  for (int i = 0; i < 256; ++i) {
    Station s;
    s.mac = mac_of(i);
    s.iface = "wlan" + std::to_string(i % 3);
    StationLink l;
    // With i % 3 for the interface and i % 4 for the link, the stations cover all twelve pairs
    // that DenseAp has radios for, 21 or 22 stations on each.
    l.id = static_cast<uint32_t>(i % 4);
    l.stats.signal = -50 - (i % 20);
    s.links.push_back(l);
    Rate r;
    r.proto = i % 2 ? "be" : "ax";
    s.stats.tx_rate = r;
    // Station 0 hogs the air; the rest share what is left.
    const uint64_t per_tick = i == 0 ? 400000 : 2500;
    s.stats.tx_airtime_us = per_tick * tick;
    // Multiplying before dividing keeps the rounding from adding up: 2500 per tick gives 833 at
    // tick 1 but exactly 2500 at tick 3.
    s.stats.rx_airtime_us = per_tick * tick / 3;
    s.stats.mbps_tx = i == 0 ? 1.0 : 20.0;
    s.stats.mbps_rx = 2.0;
    s.stats.airtime_weight = 256;
    out.push_back(s);
  }
  return out;
}

void BM_AnalyseAirtime256(benchmark::State& st) {
  AirtimeState state = airtime_state_new(AirtimeSettings{}, true);
  std::vector<std::vector<Station>> ticks;
  // The samples are built ahead so that the timed loop doesn't pay for making 256 stations.
  for (uint64_t t = 1; t <= 64; ++t) ticks.push_back(stations_256(t));
  double now = 1.7e9;
  size_t i = 0;
  size_t rows = 0;
  for (auto _ : st) {
    // Counters must keep growing for the stations to produce rows.
    if (i == ticks.size()) {
      st.PauseTiming();
      // Going from tick 64 back to tick 1 would make the counters fall, so the state starts afresh
      // with them. The clock isn't set back and keeps rising by a second per iteration.
      state = airtime_state_new(AirtimeSettings{}, true);
      i = 0;
      st.ResumeTiming();
    }
    now += 1.0;
    AirtimeResult r = analyse_airtime(state, ticks[i++], now);
    rows = r.rows.size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_AnalyseAirtime256)->Unit(benchmark::kMicrosecond);

void BM_SteerSuggestions256(benchmark::State& st) {
  DenseAp ap;
  std::vector<Station> stations = stations_256(1);
  SteerState state;
  // Marks stations 0, 3, up to 255, 86 in all, as steered 100 seconds ago. Because the interface
  // is also chosen by i % 3, these are exactly the stations on wlan0.
  for (int i = 0; i < 256; i += 3) state.last_steer[mac_of(i)] = ap.now - 100.0;
  size_t n = 0;
  for (auto _ : st) {
    auto out = build_steer_suggestions(state, stations, ap.radios, ap.now);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.counters["suggestions"] = static_cast<double>(n);
}
BENCHMARK(BM_SteerSuggestions256)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
