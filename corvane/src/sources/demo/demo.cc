/*
 * Makes up a complete Sample for one access point with three links, one multi-link client and
 * three single-link clients. Fixed tables give the layout, while rng_ varies traffic, signal,
 * survey and queue figures. Traffic, airtime and survey values are running totals: each sample()
 * call adds a step sized for two seconds to counters_ or survey_counters_, however much time
 * really passed. All draws share one generator state, so adding or reordering a draw changes the
 * figures after it. This state is changed without locking, which relies on the caller holding the
 * source mutex.
 */
#include "demo.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {
namespace {

// Truncation toward zero; negative or not-a-number gives 0, too large
// saturates.
uint64_t to_u64(double x) {
  // Written as a negated comparison so that not-a-number, for which every ordering test is false,
  // also ends up here.
  if (!(x > 0.0)) return 0;
  // The literal is 2^64. Casting a double that large to uint64_t is undefined, so the test must
  // come before the cast.
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

const char* const kIface = "wlan0";
const char* const kPhy = "phy0";
const char* const kMloMac = "a4:83:e7:10:20:30";

// mean drives the traffic counters, while max_mbps is just the reported link rate; the two are not
// tied together.
struct MloLinkRow {
  double mean;
  int32_t base;
  double retry;
  uint32_t mcs;
  uint32_t width;
  double max_mbps;
};
// The index is the link id and matches kApLinks, so a width changed in one table should change in
// the other. The loops in sample() run to 3 and need that many rows.
constexpr MloLinkRow kMloLinks[] = {
    {4.0, -58, 12.0, 11, 20, 286.7},
    {180.0, -52, 6.0, 11, 80, 1201.0},
    {620.0, -49, 9.0, 13, 160, 2882.0},
};

// retry is a percentage and airtime_us is the step per sample. The second row adds 1.1 s of
// airtime for a mean of 1.5 Mbit/s, the first 0.5 s for 320.
struct SingleRow {
  const char* mac;
  uint32_t link;
  int32_t base;
  const char* proto;
  uint32_t mcs;
  uint32_t width;
  const char* gi;
  uint32_t nss;
  double mbps;
  double mean;
  double retry;
  double airtime_us;
};
constexpr SingleRow kSingles[] = {
    {"3c:22:fb:aa:bb:cc", 1, -61, "ax", 9, 80, "0", 2, 864.7, 320.0, 18.0, 500000.0},
    {"b8:27:eb:01:02:03", 0, -72, "n", 7, 20, "short", 1, 72.2, 1.5, 30.0, 1100000.0},
    {"d0:81:7a:55:66:77", 0, -62, "ax", 11, 20, "0", 2, 172.0, 8.0, 10.0, 200000.0},
};

// base_busy is a percentage of the two-second step, to which sample() adds a random 0 to 8.
struct SurveyRow {
  uint32_t freq;
  uint64_t base_busy;
  int32_t noise;
};
constexpr SurveyRow kSurvey[] = {{2437, 64, -92}, {5180, 13, -95}, {5975, 1, -97}};

// center1 is the middle of the whole block: 80 MHz from 5170 to 5250 has its centre at 5210,
// although the primary channel is at 5180.
struct ApLinkRow {
  double txpower;
  uint32_t freq;
  uint32_t channel;
  uint32_t width;
  uint32_t center1;
};
constexpr ApLinkRow kApLinks[] = {
    {20.0, 2437, 6, 20, 2437},
    {23.0, 5180, 36, 80, 5210},
    {17.0, 5975, 5, 160, 6025},
};

struct NeighbourRow {
  const char* bssid;
  const char* ssid;
  uint32_t freq;
  double signal;
};
constexpr NeighbourRow kNeighbours[] = {
    {"f0:9f:c2:00:00:01", "NeighborNet", 2437, -55.0}, {"f0:9f:c2:00:00:02", "Cafe", 2437, -70.0},
    {"f0:9f:c2:00:00:03", "Printer", 2412, -82.0},     {"f0:9f:c2:00:00:04", "Guest", 2462, -60.0},
    {"f0:9f:c2:00:00:05", "Office-5G", 5240, -62.0},   {"f0:9f:c2:00:00:06", "Office-5G-2", 5300, -75.0},
    {"f0:9f:c2:00:00:07", "Upstairs", 5500, -70.0},    {"f0:9f:c2:00:00:08", "WiFi7-Lab", 6035, -80.0},
    // The access point's own 5 GHz link, which the planner must recognise.
    {"02:00:00:00:00:02", "mt7996-demo", 5180, -30.0},
};

std::vector<ChannelInfo> demo_channels() {
  std::vector<ChannelInfo> out;
  // The loops below add 11 + 4 + 4 + 12 + 5 + 59 = 95 channels. Numbers restart at 1 from 5955
  // MHz, so a channel number alone does not identify an entry; the frequency does.
  out.reserve(95);
  auto add = [&](uint32_t freq, uint32_t channel, bool radar) { out.push_back({freq, channel, false, radar}); };
  for (uint32_t k = 0; k <= 10; ++k) add(2412 + 5 * k, 1 + k, false);
  for (uint32_t k = 0; k < 4; ++k) add(5180 + 20 * k, 36 + 4 * k, false);
  for (uint32_t k = 0; k < 4; ++k) add(5260 + 20 * k, 52 + 4 * k, true);
  for (uint32_t k = 0; k <= 11; ++k) add(5500 + 20 * k, 100 + 4 * k, true);
  for (uint32_t k = 0; k <= 4; ++k) add(5745 + 20 * k, 149 + 4 * k, false);
  for (uint32_t k = 0; k <= 58; ++k) add(5955 + 20 * k, 1 + 4 * k, false);
  return out;
}

}  // namespace

// An xorshift step whose stored state differs from the multiplied value it returns. A state of 0
// stays 0 forever, so the seed must be nonzero.
uint64_t rng_next(uint64_t& state) {
  uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  return x * 0x2545F4914F6CDD1DULL;
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53. The result is at
// least 0 and below 1.
double rng_uniform(uint64_t& state) { return static_cast<double>(rng_next(state) >> 11) * 0x1.0p-53; }

// Twelve uniform draws have mean 6 and variance 12 * 1/12 = 1, so subtracting 6 gives roughly a
// standard normal value, bounded to -6 up to 6. Each call advances the state twelve times.
double rng_normal(uint64_t& state) {
  double sum = 0.0;
  for (int i = 0; i < 12; ++i) sum += rng_uniform(state);
  return sum - 6.0;
}

Rate demo_rate(uint32_t mcs, uint32_t width, const char* gi, const char* proto, double mbps) {
  Rate r;
  r.raw = "demo";
  r.mbps = mbps;
  r.mcs = mcs;
  // A default for the multi-link client; sample() overwrites it from the table for single-link
  // rows.
  r.nss = 2;
  r.width = width;
  r.gi = gi;
  r.proto = proto;
  return r;
}

// clock_ has to be in place before read_clock() calls it.
DemoSource::DemoSource(DemoClock clock) : clock_(std::move(clock)) { started_ = read_clock().whole; }

DemoSource::ClockReading DemoSource::read_clock() const {
  using namespace std::chrono;
  nanoseconds since = clock_().time_since_epoch();
  ClockReading r;
  // Returning here keeps a negative count from wrapping to a huge unsigned value in the cast
  // below.
  if (since < nanoseconds::zero()) {
    r.before_epoch = true;
    return r;
  }
  seconds whole = duration_cast<seconds>(since);
  r.whole = static_cast<uint64_t>(whole.count());
  // Whole seconds and the nanosecond remainder are converted separately, then added: 5.25 s gives
  // whole 5 and now 5.25.
  r.now = static_cast<double>(whole.count()) + static_cast<double>((since - whole).count()) / 1e9;
  return r;
}

// A key seen for the first time starts at zero, and the return value is the total after adding.
uint64_t DemoSource::add(const std::string& key, uint64_t amount) {
  uint64_t& c = counters_[key];
  c += amount;
  return c;
}

LinkStats DemoSource::demo_link_stats(const std::string& mac, uint32_t link, int32_t base_signal,
                                      double mean_mbps, double retry_pct) {
  double n = rng_normal(rng_);
  // The spread is 15 percent of the mean: mean 180 with n = 1 gives 207. As n stays within -6 to
  // 6, a positive mean gives 0.1 to 1.9 times itself.
  double rate = std::max(mean_mbps + (mean_mbps * 0.15) * n, 0.0);
  // Mbit/s become bytes for two seconds: 180 gives 45,000,000 sent and a fifth of that received.
  // At 1200 bytes a packet that is 37,500 packets; 6 percent retries make 2250, and failures are a
  // fortieth of those, 56 after truncation.
  double tb = ((rate * 1000000.0) * 0.125) * 2.0;
  double rb = tb * 0.2;
  double tp = tb / 1200.0;
  double rp = rb / 1200.0;
  double rt = (retry_pct * tp) / 100.0;
  double tf = (retry_pct * tp) / 4000.0;
  std::string prefix = mac + "/" + std::to_string(link) + "/";
  LinkStats s;
  s.tx_bytes = add(prefix + "tb", to_u64(tb));
  s.rx_bytes = add(prefix + "rb", to_u64(rb));
  s.tx_pkts = add(prefix + "tp", to_u64(tp));
  s.rx_pkts = add(prefix + "rp", to_u64(rp));
  s.tx_retries = add(prefix + "rt", to_u64(rt));
  s.tx_failed = add(prefix + "tf", to_u64(tf));
  double u = rng_uniform(rng_);
  // 5 * u truncates to 0 to 4, so the signal moves at most 2 dB either way: base -58 gives -60 to
  // -56.
  s.signal = base_signal + static_cast<int32_t>(5.0 * u) - 2;
  return s;
}

std::pair<uint64_t, uint64_t> DemoSource::demo_airtime(const std::string& mac, double airtime_us) {
  // Keyed by station without a link id, so a multi-link client has one airtime total, split 70 to
  // 30 between sending and receiving.
  uint64_t tx = add(mac + "/atx", to_u64(airtime_us * 0.7));
  uint64_t rx = add(mac + "/arx", to_u64(airtime_us * 0.3));
  return {tx, rx};
}

Station DemoSource::demo_station(const std::string& mac, uint32_t link, int32_t base_signal, const Rate& rate,
                                 double mean_mbps, double retry_pct, double airtime_us) {
  LinkStats stats = demo_link_stats(mac, link, base_signal, mean_mbps, retry_pct);
  // demo_link_stats sets signal on every call, so the dereference needs no check.
  int32_t s = *stats.signal;
  stats.chains = {s, s - 3};
  stats.signal_avg = s;
  stats.tx_rate = rate;
  stats.rx_rate = rate;
  stats.inactive_ms = to_u64(801.0 * rng_uniform(rng_));
  stats.authorized = true;
  stats.connected_s = 5400;
  stats.airtime_weight = 256;
  auto [tx_air, rx_air] = demo_airtime(mac, airtime_us);
  stats.tx_airtime_us = tx_air;
  stats.rx_airtime_us = rx_air;

  Station st;
  st.mac = mac;
  st.iface = kIface;
  st.phy = kPhy;
  st.mlo = false;
  // The link entry must copy stats before the next line moves it into the station.
  st.links.push_back(StationLink{link, std::nullopt, std::nullopt, std::nullopt, stats});
  st.stats = std::move(stats);
  return st;
}

std::vector<TxQueue> DemoSource::demo_queue_rows(std::initializer_list<const char*> names) {
  std::vector<TxQueue> rows;
  for (const char* name : names) {
    auto queued = static_cast<int64_t>(41.0 * rng_uniform(rng_));
    rows.push_back(TxQueue{name, queued, 100, 90});
  }
  return rows;
}

Sample DemoSource::sample() {
  Sample out;
  const ClockReading start = read_clock();

  IwInterface ifc;
  ifc.name = kIface;
  ifc.phy = 0;
  ifc.kind = "AP";
  ifc.ssid = "mt7996-demo";
  ifc.addr = "02:00:00:00:00:00";
  for (uint32_t id = 0; id < 3; ++id) {
    const ApLinkRow& row = kApLinks[id];
    IwLink l;
    // Link 1 ends in 2 and sits at 5180 MHz, matching the access point's own row in kNeighbours;
    // change the two together.
    l.addr = "02:00:00:00:00:0" + std::to_string(id + 1);
    l.txpower = row.txpower;
    l.freq = row.freq;
    l.channel = row.channel;
    l.width = row.width;
    l.center1 = row.center1;
    ifc.links.emplace(id, std::move(l));
  }
  out.interfaces.push_back(std::move(ifc));

  // The multi-link client.
  Station mlo;
  mlo.mac = kMloMac;
  mlo.iface = kIface;
  mlo.phy = kPhy;
  mlo.mlo = true;
  for (uint32_t i = 0; i < 3; ++i) {
    const MloLinkRow& row = kMloLinks[i];
    LinkStats stats = demo_link_stats(kMloMac, i, row.base, row.mean, row.retry);
    stats.tx_rate = demo_rate(row.mcs, row.width, "0", "be", row.max_mbps);
    stats.rx_rate = demo_rate(row.mcs, row.width, "0", "be", 0.8 * row.max_mbps);
    stats.addr = "a6:83:e7:10:20:3" + std::to_string(i);
    mlo.links.push_back(StationLink{i, std::nullopt, std::nullopt, std::nullopt, std::move(stats)});
  }
  // Adds one counter over the links, taking an absent one as 0, so the station totals equal the
  // sum of its links.
  auto sum = [&](std::optional<uint64_t> LinkStats::*field) {
    uint64_t total = 0;
    for (const StationLink& l : mlo.links) total += (l.stats.*field).value_or(0);
    return total;
  };
  LinkStats& ms = mlo.stats;
  ms.tx_bytes = sum(&LinkStats::tx_bytes);
  ms.rx_bytes = sum(&LinkStats::rx_bytes);
  ms.tx_pkts = sum(&LinkStats::tx_pkts);
  ms.rx_pkts = sum(&LinkStats::rx_pkts);
  ms.tx_retries = sum(&LinkStats::tx_retries);
  ms.tx_failed = sum(&LinkStats::tx_failed);
  ms.inactive_ms = 20;
  if (start.before_epoch) {
    ms.connected_s = 3600;
  } else {
    // Seconds since construction on top of an hour: started at 1000 and read at 1060 gives 3660.
    // If the clock was set back, the unsigned difference would wrap, so it counts as 0.
    ms.connected_s = 3600 + (start.whole >= started_ ? start.whole - started_ : 0);
  }
  auto [tx_air, rx_air] = demo_airtime(kMloMac, 300000.0);
  ms.tx_airtime_us = tx_air;
  ms.rx_airtime_us = rx_air;
  // Refers into mlo, so it must not be used after mlo is moved into out. The station reports the
  // rates and signal of link 2 as its own.
  const LinkStats& l2 = mlo.links[2].stats;
  ms.tx_rate = l2.tx_rate;
  ms.rx_rate = l2.rx_rate;
  int32_t s2 = *l2.signal;
  ms.chains = {s2 - 1, s2 + 2};
  ms.signal = s2;
  ms.signal_avg = s2;
  ms.airtime_weight = 256;
  ms.authorized = true;
  out.stations.push_back(std::move(mlo));

  for (const SingleRow& row : kSingles) {
    Rate rate = demo_rate(row.mcs, row.width, row.gi, row.proto, row.mbps);
    rate.nss = row.nss;
    out.stations.push_back(
        demo_station(row.mac, row.link, row.base, rate, row.mean, row.retry, row.airtime_us));
  }

  std::vector<SurveyEntry> survey;
  for (const SurveyRow& row : kSurvey) {
    uint64_t busy = std::min<uint64_t>(row.base_busy + to_u64(9.0 * rng_uniform(rng_)), 95);
    // Percent of 2000 ms: busy 64 gives 1280 ms, of which 384 count as receiving and 320 as
    // transmitting. Those shares add up to at most 55 percent, so together they stay below the
    // busy total.
    uint64_t inc = to_u64(static_cast<double>(busy * 2000) / 100.0);
    std::array<uint64_t, 4>& c = survey_counters_[row.freq];
    c[0] += 2000;
    c[1] += inc;
    c[2] += (inc * 3) / 10;
    c[3] += inc / 4;
    SurveyEntry e;
    e.freq = row.freq;
    e.in_use = true;
    e.noise = row.noise;
    e.active_ms = c[0];
    e.busy_ms = c[1];
    e.receive_ms = c[2];
    e.transmit_ms = c[3];
    survey.push_back(e);
  }
  out.survey.emplace(kIface, std::move(survey));

  HwStats hw;
  hw.phy = kPhy;
  hw.readable = true;
  hw.rdd = "not running";
  constexpr uint32_t kPer[] = {11, 5, 2};
  for (uint32_t i = 0; i < 3; ++i) {
    // Steps are 80000, 160000 and 240000 by band. Success adds the part left after kPer, 71200 for
    // band 0, so it cannot overtake attempts.
    uint64_t attempts_step = (i + 1) * 80000ULL;
    uint64_t att = add("att" + std::to_string(i), attempts_step);
    uint64_t ok = add("ok" + std::to_string(i),
                      to_u64(static_cast<double>(attempts_step * (100 - kPer[i])) / 100.0));
    TxStats tx;
    tx.phy = "phy" + std::to_string(i);
    tx.band = i;
    tx.attempts = att;
    tx.success = ok;
    tx.ba_miss = att / 400;
    tx.per = kPer[i];
    // These histograms are the same in every sample and do not accumulate; the first entry is 60,
    // 45 or 30 by band.
    tx.amsdu = {60 - 15 * uint64_t{i}, 20, 10, 4 * uint64_t{i} + 6, 2, 1, 1, 0};
    tx.ampdu_len = {"1", "2-4", "5-8", "9-16", "17-32", "33-64"};
    // Pairs by index with the six ampdu_len labels above.
    tx.ampdu_cnt = {200, 300, 800, 2500, 9000, 24000};
    hw.tx.push_back(std::move(tx));
  }
  hw.queues = demo_queue_rows({"MAIN0", "MAIN1", "MAIN2", "MCUWM", "MCUWA"});
  hw.twt.push_back(TwtFlow{3, 1, "spt-a", 10, 512, 64, 123456789});
  out.hw.push_back(std::move(hw));

  std::vector<ScanBss> bss;
  for (const NeighbourRow& row : kNeighbours) bss.push_back(ScanBss{row.bssid, row.ssid, row.freq, row.signal, 3000});

  const double now = read_clock().now;

  std::vector<ChannelInfo> channels = demo_channels();
  IwEvent ev;
  ev.iface = kIface;
  // The frequencies are copied out before channels is moved into the sample below.
  for (const ChannelInfo& c : channels) ev.freqs.push_back(c.freq);
  ev.ts = now;

  out.channels.emplace();
  out.channels->emplace(kPhy, std::move(channels));
  ScanResults scan;
  scan.bss.emplace(kIface, std::move(bss));
  // Three seconds back, in step with the 3000 ms last-seen age given to each neighbour.
  scan.time = now - 3.0;
  out.scan = std::move(scan);
  out.hostapd[kIface] = {{"state", "ENABLED"}};
  out.scan_events.push_back(std::move(ev));
  return out;
}

std::unique_ptr<Source> demo_source_new() { return demo_source_new([] { return std::chrono::system_clock::now(); }); }

std::unique_ptr<Source> demo_source_new(DemoClock clock) { return std::make_unique<DemoSource>(std::move(clock)); }

}  // namespace corvane
