// Cost of one collector tick's work under the state mutex: the ingest of one
// sample plus the rendering of the document, for the demo access point and
// for a large synthetic one (12 radios, 256 stations, 300 neighbours).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "airtime.h"
#include "demo.h"
#include "ingest.h"
#include "model.h"
#include "state.h"

namespace corvane {
namespace {

// The ingest's surroundings in the daemon: a context and the long-lived
// state, without the lock the collector holds around it.
struct Rig {
  IngestContext ctx{"bench", false, 2.0, ControlState{}, event_log_new()};
  State state;
  Rig() { state.airtime = airtime_state_new(AirtimeSettings{}, false); }
};

std::string mac_of(uint32_t n) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:00:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
  return buf;
}

// Four MLO interfaces with three links each; every station on one
// interface with one to three links; counters grow with `tick`.
Sample large_sample(uint64_t tick, double now) {
  Sample s;
  const uint32_t freqs[3] = {2437, 5180, 5955};
  const uint32_t chans[3] = {6, 36, 1};
  const uint32_t widths[3] = {20, 160, 320};
  for (uint32_t i = 0; i < 4; ++i) {
    IwInterface ifc;
    ifc.name = "wlan" + std::to_string(i);
    ifc.phy = i;
    ifc.kind = "AP";
    ifc.ssid = "bench" + std::to_string(i);
    ifc.txpower = 20.0;
    for (uint32_t l = 0; l < 3; ++l) {
      IwLink link;
      link.freq = freqs[l] + 20 * i;
      link.channel = chans[l] + 4 * i;
      link.width = widths[l];
      link.center1 = link.freq;
      link.addr = mac_of(0x100000 + i * 4 + l);
      ifc.links[l] = link;
      SurveyEntry e;
      e.freq = *link.freq;
      e.in_use = true;
      e.noise = -92;
      e.active_ms = 1000 * tick;
      e.busy_ms = 400 * tick + l;
      e.receive_ms = 100 * tick;
      e.transmit_ms = 200 * tick;
      s.survey[ifc.name].push_back(e);
      SurveyEntry off = e;
      off.freq += 40;
      off.in_use = false;
      s.survey[ifc.name].push_back(off);
    }
    s.interfaces.push_back(ifc);
    s.hostapd[ifc.name] = {{"ieee80211be", "1"}, {"state", "ENABLED"}};
    HwStats hw;
    hw.phy = "phy" + std::to_string(i);
    hw.readable = true;
    hw.rdd = "ok";
    hw.queues = {{"BE", 3, 1, 4}, {"VI", 0, 0, 0}};
    s.hw.push_back(hw);
  }
  for (uint32_t n = 0; n < 256; ++n) {
    Station st;
    st.mac = mac_of(n);
    st.iface = "wlan" + std::to_string(n % 4);
    st.phy = "phy" + std::to_string(n % 4);
    uint32_t links = 1 + n % 3;
    auto fill = [&](LinkStats& ls, uint64_t scale) {
      ls.signal = -40 - static_cast<int32_t>(n % 40);
      ls.tx_bytes = scale * 1000000 * tick + n;
      ls.rx_bytes = scale * 200000 * tick;
      ls.tx_pkts = scale * 1000 * tick;
      ls.tx_retries = scale * 50 * tick;
      ls.rx_pkts = scale * 900 * tick;
      ls.tx_airtime_us = scale * 1000 * tick;
      ls.rx_airtime_us = scale * 300 * tick;
      ls.tx_rate = Rate{"2882.4 MBit/s 320MHz EHT-MCS 13 EHT-NSS 2", 2882.4, 13, 2, 320, std::nullopt, "be"};
    };
    fill(st.stats, links);
    for (uint32_t l = 0; l < links; ++l) {
      StationLink link;
      link.id = l;
      fill(link.stats, 1);
      st.links.push_back(link);
    }
    st.mlo = links >= 2;
    s.stations.push_back(st);
  }
  ScanResults scan;
  scan.time = now - 1.0;
  for (uint32_t n = 0; n < 300; ++n) {
    ScanBss b;
    b.bssid = mac_of(0x200000 + n);
    b.ssid = "nb" + std::to_string(n);
    b.freq = (n % 3 == 0 ? 2412 : n % 3 == 1 ? 5180 : 5955) + 20 * (n % 8);
    b.signal = -50.0 - n % 45;
    b.last_seen_ms = 100 * (n % 50);
    scan.bss["wlan" + std::to_string(n % 4)].push_back(b);
  }
  s.scan = std::move(scan);
  return s;
}

// Each iteration is one tick two seconds after the previous one, so rates,
// channel load, history slots and a planner run every fifth tick all count.
template <typename MakeSample>
void run_ticks(benchmark::State& bs, MakeSample make, bool render = true) {
  Rig rig;
  double now = 1700000000.0;
  uint64_t tick = 1;
  // Warm up past the live series' 300-point limit: a daemon that has run
  // for a while no longer grows its rings.
  for (int i = 0; i < 310; ++i, ++tick, now += 2.0) {
    (void)ingest_sample(rig.ctx, rig.state, make(tick, now), TickTime{now, now});
  }
  size_t bytes = 0;
  for (auto _ : bs) {
    bs.PauseTiming();
    ++tick;
    now += 2.0;
    Sample s = make(tick, now);
    bs.ResumeTiming();
    IngestResult r = ingest_sample(rig.ctx, rig.state, std::move(s), TickTime{now, now});
    if (!render) {
      benchmark::DoNotOptimize(r);
      continue;
    }
    std::string json = render_snapshot(r.snapshot);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  bs.counters["doc_bytes"] = static_cast<double>(bytes);
}

// The demo source driven by the tick's own clock.
auto demo_at() {
  struct Demo {
    double clock_s = 0.0;
    std::unique_ptr<Source> source;
  };
  auto d = std::make_shared<Demo>();
  d->source = demo_source_new([d = d.get()] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(d->clock_s)));
  });
  return [d](uint64_t, double now) {
    d->clock_s = now;
    return d->source->sample();
  };
}

// A collector tick holds the state mutex for the ingest only; the rendering
// of the tick's document follows after the lock is released. The Render
// variants are the whole tick's work (what the lock covered when the
// document was rendered under it).
void BM_IngestRenderDemo(benchmark::State& bs) { run_ticks(bs, demo_at()); }
BENCHMARK(BM_IngestRenderDemo)->Unit(benchmark::kMicrosecond);

void BM_IngestOnlyDemo(benchmark::State& bs) { run_ticks(bs, demo_at(), false); }
BENCHMARK(BM_IngestOnlyDemo)->Unit(benchmark::kMicrosecond);

void BM_IngestRenderLarge(benchmark::State& bs) { run_ticks(bs, large_sample); }
BENCHMARK(BM_IngestRenderLarge)->Unit(benchmark::kMicrosecond);

void BM_IngestOnlyLarge(benchmark::State& bs) { run_ticks(bs, large_sample, false); }
BENCHMARK(BM_IngestOnlyLarge)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
