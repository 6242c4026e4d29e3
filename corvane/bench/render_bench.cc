// Rendering of the state document, compact, as the collector does it on every
// tick: a realistic access point and a crowded one.
#include <benchmark/benchmark.h>

#include <string>

#include "model.h"
#include "util.h"

namespace corvane {
namespace {

Rate make_rate(uint32_t i) {
  Rate r;
  r.raw = "2882.4 MBit/s 320MHz EHT-MCS 11 EHT-NSS 2 EHT-GI 0";
  r.mbps = 2882.4 - i * 0.1;
  r.mcs = 11;
  r.nss = 2;
  r.width = 320;
  r.gi = "0";
  r.proto = "be";
  return r;
}

LinkStats make_stats(uint32_t seed) {
  LinkStats s;
  // The suffix runs from 10 to 99, so it stays two digits and the address 17 characters long;
  // seeds 90 apart share one.
  s.addr = "02:00:00:00:00:" + std::to_string(10 + seed % 90);
  s.signal = -40 - static_cast<int32_t>(seed % 30);
  s.signal_avg = -42 - static_cast<int32_t>(seed % 30);
  s.chains = {-41, -44, -43, -47};
  s.tx_rate = make_rate(seed);
  s.rx_rate = make_rate(seed + 1);
  s.tx_bytes = 123456789012ull + seed;
  s.rx_bytes = 9876543210ull + seed;
  s.tx_pkts = 987654321ull + seed;
  s.rx_pkts = 123456789ull + seed;
  s.tx_retries = 12345 + seed;
  s.tx_failed = 12 + seed;
  s.rx_drop = 3;
  s.beacon_loss = 0;
  s.inactive_ms = 40 + seed;
  s.connected_s = 86400 + seed;
  s.authorized = true;
  s.expected_mbps = 1733.25;
  s.airtime_weight = 256;
  s.tx_airtime_us = 1234567890ull + seed;
  s.rx_airtime_us = 234567890ull + seed;
  s.mbps_tx = 412.37 + seed;
  s.mbps_rx = 33.81;
  s.retry_pct = 1.3;
  s.snr = 52;
  return s;
}

// Fills a snapshot from fixed values and the loop indices alone, so equal arguments give equal
// documents and runs can be compared. vary_links gives stations one to three links in turn instead
// of three each.
Snapshot make_snapshot(size_t radios, size_t stations, bool vary_links) {
  static const uint32_t freqs[] = {2437, 5180, 5955};
  Snapshot s;
  s.ts = 1734393600.125;
  s.host = "ap-lab-01";
  s.interval = 2.0;
  for (size_t i = 0; i < radios; ++i) {
    Radio r;
    // Three successive radios share an interface, each with its own phy, link and frequency: i = 4
    // gives wlan1, phy1, link 1 and 5180.
    r.iface = "wlan" + std::to_string(i / 3);
    r.phy = "phy" + std::to_string(i % 3);
    r.link = static_cast<uint32_t>(i % 3);
    r.ssid = "lab-mlo";
    r.kind = "AP";
    r.freq = freqs[i % 3];
    r.band = band_label(r.freq);
    r.channel = 1 + 4 * static_cast<uint32_t>(i);
    r.width = 160;
    r.center1 = *r.freq + 30;
    r.txpower = 23.0;
    r.addr = "02:00:00:00:01:0" + std::to_string(i % 10);
    r.noise = -92;
    r.busy_pct = 23.45;
    r.tx_pct = 10.02;
    r.rx_pct = 3.5;
    r.stations = 4;
    r.history_key = "chan:" + r.iface + ":" + std::to_string(*r.freq) + ":busy";
    r.eht = true;
    s.radios.push_back(std::move(r));
  }
  for (size_t i = 0; i < stations; ++i) {
    Station st;
    // Counts in base 90 with both digits offset by 10: station 200 becomes aa:bb:cc:00:12:30.
    // Addresses stay 17 characters long and repeat only after 8100 stations.
    st.mac = "aa:bb:cc:00:" + std::to_string(10 + i / 90 % 90) + ":" + std::to_string(10 + i % 90);
    st.iface = "wlan0";
    st.phy = "phy0";
    // Must not exceed 3, the length of freqs, which is indexed by link below.
    size_t links = vary_links ? 1 + i % 3 : 3;
    for (size_t k = 0; k < links; ++k) {
      StationLink l;
      l.id = static_cast<uint32_t>(k);
      l.freq = freqs[k];
      l.band = band_label(l.freq);
      l.channel = 36;
      // Three seeds are set aside per station, whether or not it has three links, so no two links
      // share a seed.
      l.stats = make_stats(static_cast<uint32_t>(i * 3 + k));
      st.links.push_back(std::move(l));
    }
    st.mlo = links > 1;
    st.stats = make_stats(static_cast<uint32_t>(i));
    s.stations.push_back(std::move(st));
  }
  for (int p = 0; p < 3; ++p) {
    HwStats h;
    h.phy = "phy" + std::to_string(p);
    h.readable = true;
    TxStats t;
    t.phy = h.phy;
    t.band = static_cast<uint32_t>(p);
    t.attempts = 123456789;
    t.success = 123000000;
    t.per = 3;
    t.ba_miss = 4567;
    t.amsdu = {100, 200, 300, 400, 500, 600, 700, 800};
    t.ampdu_len = {"0", "1", "2-10", "11-19", "20-28", "29-37", "38-46", "47-55", "56-79", "80-103", "104-127",
                   "128-151", "152-175", "176-199", "200-223", "224-247", "248-255"};
    t.ampdu_cnt.assign(t.ampdu_len.size(), 98765);
    h.tx = {t};
    for (const char* q : {"MAIN", "MCU", "FWDL", "BCN", "BMC"}) h.queues.push_back(TxQueue{q, 12, 345, 357});
    h.twt.push_back(TwtFlow{1, 0, "trigger|announced", 10, 512, 255, 1234567890123});
    h.rdd = "RDD: idle";
    s.hw.push_back(std::move(h));
  }
  s.errors = {"iw dev wlan0 survey dump: timed out"};
  s.control = ControlState{true, false, true, true};
  return s;
}

void run(benchmark::State& state, const Snapshot& snap) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = render_snapshot(snap);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Multiplies the last size by the iterations, which is exact only while each rendering has the
  // same length; snap is const and does not change between them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

void BM_RenderRealistic(benchmark::State& state) {
  // Static, because the library may call this function several times to settle the iteration
  // count; the snapshot is built once and outside the timed loop.
  static const Snapshot snap = make_snapshot(3, 4, false);
  run(state, snap);
}
BENCHMARK(BM_RenderRealistic);

void BM_RenderLarge(benchmark::State& state) {
  // 256 stations with one to three links make 511 links, so 767 LinkStats with the stations' own,
  // against 16 in the realistic case.
  static const Snapshot snap = make_snapshot(12, 256, true);
  run(state, snap);
}
BENCHMARK(BM_RenderLarge);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
