#include "ingest_stations.h"

#include <gtest/gtest.h>

#include "ingest_fixture.h"

namespace corvane {
namespace {

using testing::IngestRig;
using testing::make_iface;
using testing::make_link;
using testing::make_station;

struct Counters {
  std::optional<uint64_t> tx_bytes, rx_bytes, tx_pkts, tx_retries;
};

TEST(RateStep, DerivesEachValueOnItsOwnAndAlwaysStoresTheNewBase) {
  struct Case {
    const char* name;
    bool has_prev;
    Counters prev;
    double dt;
    Counters cur;
    std::optional<double> tx, rx, retry;
    std::optional<uint64_t> connected_s = std::nullopt;
  } cases[] = {
      {"first sight", false, {}, 2.0, {100, 100, 10, 1}, {}, {}, {}},
      {"5 Mbit/s", true, {0, 0, {}, {}}, 2.0, {1250000, 0, {}, {}}, 5.0, 0.0, {}},
      {"one byte rounds to zero", true, {10, {}, {}, {}}, 3.0, {11, {}, {}, {}}, 0.0, {}, {}},
      {"half rounds away from zero", true, {0, {}, {}, {}}, 1.0, {15625, {}, {}, {}}, 0.13, {}, {}},
      {"tx reset keeps rx", true, {5000, 1000, {}, {}}, 1.0, {10, 126000, {}, {}}, {}, 1.0, {}},
      {"same time", true, {0, 0, 0, 0}, 0.0, {1000, 1000, 10, 1}, {}, {}, {}},
      {"clock stepped back", true, {0, 0, 0, 0}, -5.0, {1000, 1000, 10, 1}, {}, {}, {}},
      {"5 retries in 45 packets", true, {0, 0, 100, 10}, 1.0, {0, 0, 145, 15}, 0.0, 0.0, 10.0},
      {"nothing sent", true, {{}, {}, 7, 3}, 1.0, {{}, {}, 7, 3}, {}, {}, 0.0},
      {"retry share rounds half up", true, {{}, {}, 0, 0}, 1.0, {{}, {}, 15, 1}, {}, {}, 6.3},
      {"packets missing", true, {{}, {}, {}, 0}, 1.0, {{}, {}, {}, 5}, {}, {}, {}},
      {"retries went back", true, {{}, {}, 0, 9}, 1.0, {{}, {}, 10, 5}, {}, {}, {}},
      {"counter absent now", true, {500, 500, {}, {}}, 1.0, {{}, 500, {}, {}}, {}, 0.0, {}},
      // Samples missed: the counters say what moved over the whole time.
      {"24 s since the last sample", true, {0, 0, 0, 0}, 24.0, {300000000, 30000000, 10, 0}, 100.0, 10.0, 0.0, 600},
      // Connected after the last sample: counters that grew from a new
      // start are no traffic of the time between.
      {"associated since", true, {0, 0, 0, 0}, 40.0, {300000000, 30000000, 10, 0}, {}, {}, {}, 3},
      // Whole seconds, rounded down: 2.9 s connected reads 2, 2.1 s at least 2.
      {"connected 2 s of 2.9", true, {0, 0, {}, {}}, 2.9, {362500, 0, {}, {}}, 1.0, 0.0, {}, 2},
      {"connected 1 s of 2.1", true, {0, 0, {}, {}}, 2.1, {262500, 0, {}, {}}, {}, {}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrevCounterMap prev;
    const double t0 = 1000.0;
    if (c.has_prev) {
      prev["k"] = PrevCounters{t0, c.prev.tx_bytes, c.prev.rx_bytes, c.prev.tx_pkts, c.prev.tx_retries};
    }
    LinkStats s;
    s.tx_bytes = c.cur.tx_bytes;
    s.rx_bytes = c.cur.rx_bytes;
    s.tx_pkts = c.cur.tx_pkts;
    s.tx_retries = c.cur.tx_retries;
    s.mbps_tx = 99.0;  // stale values never survive the step
    const std::optional<double> over = rate_step(prev, "k", s, t0 + c.dt, c.connected_s);
    EXPECT_EQ(s.mbps_tx, c.tx);
    EXPECT_EQ(s.mbps_rx, c.rx);
    EXPECT_EQ(s.retry_pct, c.retry);
    // The time measured over comes with every rate, and only with one.
    EXPECT_EQ(over, c.tx || c.rx ? std::optional<double>((t0 + c.dt) - t0) : std::nullopt);
    const PrevCounters& stored = prev.at("k");
    EXPECT_EQ(stored.time, t0 + c.dt);
    EXPECT_EQ(stored.tx_bytes, c.cur.tx_bytes);
    EXPECT_EQ(stored.rx_bytes, c.cur.rx_bytes);
    EXPECT_EQ(stored.tx_pkts, c.cur.tx_pkts);
    EXPECT_EQ(stored.tx_retries, c.cur.tx_retries);
  }
}

Radio radio(std::string iface, std::optional<uint32_t> link, std::optional<std::string> band,
            std::optional<int32_t> noise = std::nullopt) {
  Radio r;
  r.iface = std::move(iface);
  r.link = link;
  r.band = std::move(band);
  r.noise = noise;
  return r;
}

void set_rates(LinkStats& s, std::optional<double> tx, std::optional<double> rx) {
  s.mbps_tx = tx;
  s.mbps_rx = rx;
}

TEST(BandTotals, LinkRatesGoToTheLinkBandsAndStationRatesToTheirLabel) {
  std::vector<Radio> radios = {radio("wlan0", 0, "2.4G"), radio("wlan0", 1, "5G"), radio("wlan0", 2, "6G"),
                               radio("wlan1", std::nullopt, "5G")};
  // MLO client with link rates: each link to its own band, "?" without one;
  // its station-level rates are never added on top.
  Station mld = make_station("02:00:00:00:00:01", "wlan0", {1, 2, 7});
  mld.links[0].band = "5G";
  mld.links[1].band = "6G";
  set_rates(mld.links[0].stats, 10.0, 1.0);
  set_rates(mld.links[1].stats, 20.0, std::nullopt);
  set_rates(mld.links[2].stats, 0.5, 0.25);
  set_rates(mld.stats, 1000.0, 1000.0);
  // Links known, rates only at station level: "MLD".
  Station station_level = make_station("02:00:00:00:00:02", "wlan0", {1});
  station_level.links[0].band = "5G";
  set_rates(station_level.stats, 3.0, 4.0);
  // No links on an interface whose radios span three bands: "MLD".
  Station unlinked_mld = make_station("02:00:00:00:00:03", "wlan0");
  set_rates(unlinked_mld.stats, 1.0, std::nullopt);
  // No links on a single-band interface: that band.
  Station plain = make_station("02:00:00:00:00:04", "wlan1");
  set_rates(plain.stats, std::nullopt, 2.0);
  // Nothing known: contributes nothing.
  Station quiet = make_station("02:00:00:00:00:05", "wlan1");

  // The seconds each rate was measured over: the MLO client's second link
  // missed some samples.
  std::vector<RateSecs> secs = {{2.0, {2.0, 8.0, 2.0}}, {2.0, {2.0}}, {4.0, {}}, {2.0, {}}, {}};
  auto totals = band_totals(std::vector<Station>{mld, station_level, unlinked_mld, plain, quiet}, radios, secs);
  ASSERT_TRUE(totals);
  std::map<std::string, std::pair<double, double>> sums;
  std::map<std::string, std::vector<std::pair<double, double>>> tx_terms;
  for (const auto& [band, both] : *totals) {
    sums[band] = {both.first.sum, both.second.sum};
    for (const MeasuredRate& m : both.first.terms) tx_terms[band].emplace_back(m.value, m.secs);
  }
  std::map<std::string, std::pair<double, double>> want = {
      {"2.4G", {0.0, 0.0}}, {"5G", {10.0, 3.0}}, {"6G", {20.0, 0.0}}, {"?", {0.5, 0.25}}, {"MLD", {4.0, 4.0}}};
  EXPECT_EQ(sums, want);
  std::map<std::string, std::vector<std::pair<double, double>>> want_terms = {
      {"5G", {{10.0, 2.0}}}, {"6G", {{20.0, 8.0}}}, {"?", {{0.5, 2.0}}}, {"MLD", {{3.0, 2.0}, {1.0, 4.0}}}};
  EXPECT_EQ(tx_terms, want_terms);
}

TEST(BandTotals, NothingUntilSomeStationHasARate) {
  std::vector<Radio> radios = {radio("wlan0", std::nullopt, "5G"), radio("wlan1", std::nullopt, std::nullopt)};
  std::vector<Station> quiet = {make_station("a", "wlan0"), make_station("b", "wlan0", {0})};
  EXPECT_FALSE(band_totals(quiet, radios));
  // Without any station every radio band is recorded with zeros.
  auto empty = band_totals(std::vector<Station>{}, radios);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->begin()->first, "5G");
  EXPECT_EQ(empty->begin()->second.first.sum, 0.0);
  EXPECT_TRUE(empty->begin()->second.first.terms.empty());
}

TEST(Snr, FromTheRadioOfTheLinkOrTheOnlyRadioOfTheInterface) {
  std::vector<Radio> radios = {radio("wlan0", 0, "5G", -95), radio("wlan0", 1, "6G", std::nullopt),
                               radio("wlan0", 1, "6G", -90),  // shadowed: the first match wins
                               radio("wlan1", std::nullopt, "2.4G", -88)};
  Station mld = make_station("m", "wlan0", {0, 1, 5});
  mld.links[0].stats.signal = -60;
  mld.links[1].stats.signal = -40;
  mld.links[2].stats.signal = -30;  // no radio for link 5
  Station single = make_station("s", "wlan1");
  single.stats.signal = -50;
  Station on_mlo_iface = make_station("u", "wlan0");
  on_mlo_iface.stats.signal = -50;
  Station no_signal = make_station("n", "wlan1");
  std::vector<Station> stations = {mld, single, on_mlo_iface, no_signal};

  apply_snr(stations, radios);
  EXPECT_EQ(stations[0].links[0].stats.snr, 35);
  EXPECT_EQ(stations[0].links[1].stats.snr, std::nullopt);
  EXPECT_EQ(stations[0].links[2].stats.snr, std::nullopt);
  EXPECT_EQ(stations[0].stats.snr, 35);  // the best of its links
  EXPECT_EQ(stations[1].stats.snr, 38);
  EXPECT_EQ(stations[2].stats.snr, std::nullopt);  // several radios on the interface
  EXPECT_EQ(stations[3].stats.snr, std::nullopt);

  std::vector<Station> alone = {mld};
  apply_snr(alone, std::vector<Radio>{});
  EXPECT_EQ(alone[0].links[0].stats.snr, std::nullopt);
  EXPECT_EQ(alone[0].stats.snr, std::nullopt);
}

TEST(Snr, ClientThatIsNotMloFromWhatIsKnown) {
  // A link known only from the driver's link entry carries no signal: the
  // station's own signal stands for it on the link's radio, as the steering
  // takes it.
  std::vector<Radio> radios = {radio("mld0", 0, "2.4G", -90), radio("mld0", 1, "5G", -95),
                               radio("wlan1", std::nullopt, "5G", -92)};
  Station debugfs_link = make_station("d", "mld0", {0});
  debugfs_link.stats.signal = -45;
  Station own_signal = make_station("o", "mld0", {1});
  own_signal.stats.signal = -45;
  own_signal.links[0].stats.signal = -60;
  Station unknown_link = make_station("u", "mld0", {7});
  unknown_link.stats.signal = -45;
  Station under_plain_iface = make_station("p", "wlan1", {0});  // the interface's only radio
  under_plain_iface.stats.signal = -50;
  std::vector<Station> stations = {debugfs_link, own_signal, unknown_link, under_plain_iface};

  apply_snr(stations, radios);
  EXPECT_EQ(stations[0].links[0].stats.snr, std::nullopt);
  EXPECT_EQ(stations[0].stats.snr, 45);
  EXPECT_EQ(stations[1].stats.snr, 35);  // the link's own signal first
  EXPECT_EQ(stations[2].stats.snr, std::nullopt);
  EXPECT_EQ(stations[3].links[0].stats.snr, std::nullopt);
  EXPECT_EQ(stations[3].stats.snr, 42);
}

TEST(Snr, ExtremeValuesDoNotOverflow) {
  std::vector<Radio> radios = {radio("wlan1", std::nullopt, "5G", INT32_MIN)};
  std::vector<Station> stations = {make_station("s", "wlan1")};
  stations[0].stats.signal = INT32_MAX;
  apply_snr(stations, radios);
  EXPECT_EQ(stations[0].stats.snr, INT32_MAX);
}

Sample mlo_sample(uint64_t tx_bytes, uint64_t link_tx_bytes) {
  Sample s;
  IwInterface ap = make_iface("wlan0", 0, 5180, 36, 80);
  ap.links[1] = make_link(5955, 1, 160);
  ap.links[2] = make_link(std::nullopt, 36);
  s.interfaces.push_back(ap);
  Station st = make_station("02:00:00:00:00:01", "wlan0", {1, 2, 4});
  st.stats.tx_bytes = tx_bytes;
  st.stats.rx_bytes = 0;
  st.stats.signal = -47;
  for (auto& l : st.links) {
    l.stats.tx_bytes = link_tx_bytes;
    l.stats.signal = -50;
  }
  s.stations.push_back(st);
  return s;
}

TEST(StationPass, RatesFromTheSecondSampleAndLinkFieldsFromTheInterface) {
  IngestRig rig;
  IngestResult first = rig.ingest(mlo_sample(0, 0), 100.0);
  const Station& s1 = first.snapshot.stations.at(0);
  EXPECT_FALSE(s1.stats.mbps_tx);
  EXPECT_FALSE(s1.stats.mbps_rx);
  EXPECT_FALSE(s1.stats.retry_pct);
  const auto& live = rig.state().history.live_series;
  EXPECT_FALSE(live.contains("sta:02:00:00:00:00:01:tx"));
  EXPECT_FALSE(live.contains("sta:02:00:00:00:00:01:rx"));
  ASSERT_TRUE(live.contains("sta:02:00:00:00:00:01:sig"));
  EXPECT_EQ(live.at("sta:02:00:00:00:00:01:sig").back().v, -47.0);
  EXPECT_TRUE(live.contains("sta:02:00:00:00:00:01:l1:sig"));
  EXPECT_FALSE(live.contains("sta:02:00:00:00:00:01:l1:tx"));
  // The first sample has rates for nobody: no band totals either.
  for (const auto& [key, series] : live) EXPECT_NE(key.rfind("agg:", 0), 0u) << key;

  IngestResult second = rig.ingest(mlo_sample(2500000, 500000), 102.0);
  const Station& s2 = second.snapshot.stations.at(0);
  EXPECT_EQ(s2.stats.mbps_tx, 10.0);
  EXPECT_EQ(s2.stats.mbps_rx, 0.0);
  ASSERT_EQ(s2.links.size(), 3u);
  EXPECT_EQ(s2.links[0].stats.mbps_tx, 2.0);
  // Link 1 takes the link's own frequency and channel.
  EXPECT_EQ(s2.links[0].freq, 5955u);
  EXPECT_EQ(s2.links[0].channel, 1u);
  EXPECT_EQ(s2.links[0].band, "6G");
  // Link 2 lacks a frequency: no fall-back to the interface's.
  EXPECT_EQ(s2.links[1].freq, std::nullopt);
  EXPECT_EQ(s2.links[1].channel, 36u);
  EXPECT_EQ(s2.links[1].band, std::nullopt);
  // Link 4 is not among the interface's links: left as delivered.
  EXPECT_EQ(s2.links[2].freq, std::nullopt);
  EXPECT_EQ(s2.links[2].channel, std::nullopt);
  EXPECT_EQ(s2.links[2].band, std::nullopt);

  EXPECT_EQ(live.at("sta:02:00:00:00:00:01:tx").back().v, 10.0);
  EXPECT_EQ(live.at("sta:02:00:00:00:00:01:rx").back().v, 0.0);
  EXPECT_EQ(live.at("sta:02:00:00:00:00:01:l1:tx").back().v, 2.0);
  EXPECT_FALSE(live.contains("sta:02:00:00:00:00:01:l1:rx"));
  // Link rates go to their bands; the radios' bands are seeded with zeros.
  EXPECT_EQ(live.at("agg:6G:tx").back().v, 2.0);
  EXPECT_EQ(live.at("agg:?:tx").back().v, 4.0);
  EXPECT_EQ(live.at("agg:5G:tx").back().v, 0.0);
  EXPECT_FALSE(live.contains("agg:MLD:tx"));
  // Station rates go through the tiers as well.
  EXPECT_TRUE(rig.state().history.tier_open[0].contains("sta:02:00:00:00:00:01:tx"));
  EXPECT_FALSE(rig.state().history.tier_open[0].contains("sta:02:00:00:00:00:01:l1:tx"));
}

TEST(StationPass, NoStationsRecordsZeroTotalsForEveryRadioBand) {
  IngestRig rig;
  Sample s;
  s.interfaces.push_back(make_iface("wlan0", 0, 2412, 1, 20));
  s.interfaces.push_back(make_iface("wlan1", 1, 5180, 36, 80));
  rig.ingest(s, 100.0);
  const auto& live = rig.state().history.live_series;
  for (const char* key : {"agg:2.4G:tx", "agg:2.4G:rx", "agg:5G:tx", "agg:5G:rx"}) {
    ASSERT_TRUE(live.contains(key)) << key;
    EXPECT_EQ(live.at(key).back().v, 0.0);
  }
}


// One 5 GHz interface and its clients, each (MAC, transmit and receive
// bytes, seconds connected).
struct Client {
  const char* mac;
  uint64_t tx_bytes;
  uint64_t connected_s;
};

Sample ap_sample(const std::vector<Client>& clients) {
  Sample s;
  s.interfaces.push_back(make_iface("wlan0", 0, 5180, 36, 80));
  for (const Client& c : clients) {
    Station st = make_station(c.mac, "wlan0");
    st.stats.tx_bytes = c.tx_bytes;
    st.stats.rx_bytes = c.tx_bytes / 10;
    st.stats.connected_s = c.connected_s;
    s.stations.push_back(std::move(st));
  }
  return s;
}

// The ingest driven as the collector drives it: the history's clock witness
// reads the tick's two clocks first.
void clocked_tick(IngestRig& rig, Sample s, TickTime tick) {
  observe_clock(rig.state().history, tick.wall, tick.mono);
  rig.ingest(std::move(s), tick);
}

// What a tier holds of `key` in Mbit: each point's mean times its seconds,
// the open slot's likewise.
double tier_volume(const HistoryState& h, size_t tier, const std::string& key) {
  double mbit = 0.0;
  if (auto it = h.tier_series[tier].find(key); it != h.tier_series[tier].end()) {
    for (size_t i = 0; i < it->second.size(); ++i) mbit += it->second[i].v * cover_secs(it->second.cover(i)).value_or(0);
  }
  if (auto it = h.tier_open[tier].find(key); it != h.tier_open[tier].end() && it->second.count > 0) {
    mbit += it->second.sum / it->second.count * it->second.secs;
  }
  return mbit;
}

constexpr const char* A = "02:00:00:00:00:0a";
constexpr uint64_t A_BYTES_PER_S = 12500000;  // 100 Mbit/s

// Client A moves 100 Mbit/s down and 10 up for 150 s in ticks of 2 s, while
// the station dump fails for 22 s (samples without stations) or lists A only
// every other time. What each tier and the band total hold is what moved,
// within a tick's traffic; a client that was away and associated anew counts
// nothing for its absence.
TEST(StationRates, EveryTierCountsWhatMovedWhileSamplesWereMissed) {
  struct Case {
    const char* name;
    bool (*listed)(int tick);
    // Seconds A was connected at `tick`, when it re-associated.
    uint64_t (*connected)(int tick);
    double moved_s;  // the seconds of A's traffic the tiers should hold
  } cases[] = {
      {"dump fails 22 s", [](int k) { return k < 20 || k > 30; }, [](int) { return uint64_t{900}; }, 150.0},
      {"listed every other time", [](int k) { return k % 2 == 0; }, [](int) { return uint64_t{900}; }, 148.0},
      {"listed every 7th time", [](int k) { return k % 7 == 0; }, [](int) { return uint64_t{900}; }, 140.0},
      // Away from tick 20 to 30 and back with a new association: counters
      // that went on growing, a connected time shorter than the absence.
      {"away and associated anew", [](int k) { return k < 20 || k > 30; },
       [](int k) { return k > 30 ? uint64_t(2 * (k - 31)) : uint64_t{900}; }, 2.0 * (19 + 75 - 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestRig rig;
    const double wall0 = 1800000000.0, mono0 = 5000.0;
    for (int k = 0; k <= 75; ++k) {
      const double secs = 2.0 * k;
      std::vector<Client> clients;
      if (c.listed(k)) clients.push_back({A, static_cast<uint64_t>(A_BYTES_PER_S * secs), c.connected(k)});
      clocked_tick(rig, ap_sample(clients), TickTime{wall0 + secs, mono0 + secs});
    }
    const HistoryState& h = rig.state().history;
    const double tick_mbit = 100.0 * 2.0;
    const double moved = 100.0 * c.moved_s;
    for (size_t tier = 0; tier < TIERS.size(); ++tier) {
      SCOPED_TRACE(TIERS[tier].name);
      EXPECT_NEAR(tier_volume(h, tier, std::string("sta:") + A + ":tx"), moved, tick_mbit);
      EXPECT_NEAR(tier_volume(h, tier, std::string("sta:") + A + ":rx"), moved / 10, tick_mbit / 10);
      EXPECT_NEAR(tier_volume(h, tier, "agg:5G:tx"), moved, tick_mbit);
      EXPECT_NEAR(tier_volume(h, tier, "agg:5G:rx"), moved / 10, tick_mbit / 10);
    }
    // The raw points tell the seconds they stand for: together, what moved.
    double live_mbit = 0.0;
    const LiveSeries& live = h.live_series.at(std::string("sta:") + A + ":tx");
    for (size_t i = 0; i < live.size(); ++i) live_mbit += live[i].v * cover_secs(live.cover(i)).value_or(0);
    EXPECT_NEAR(live_mbit, moved, tick_mbit);
    double band_mbit = 0.0;
    const LiveSeries& band = h.live_series.at("agg:5G:tx");
    for (size_t i = 0; i < band.size(); ++i) band_mbit += band[i].v * cover_secs(band.cover(i)).value_or(0);
    EXPECT_NEAR(band_mbit, moved, tick_mbit);
  }
}

// Between two samples of A the wall clock steps an hour ahead, or back: the
// rate is measured over the 2 s that passed, and no tier counts the hour.
TEST(StationRates, AWallClockStepNeitherSpreadsARateNorAddsTime) {
  for (const double step : {3600.0, -3600.0}) {
    SCOPED_TRACE(step);
    IngestRig rig;
    const double wall0 = 1800000000.0, mono0 = 5000.0;
    for (int k = 0; k <= 10; ++k) {
      const double secs = 2.0 * k;
      const double wall = wall0 + secs + (k >= 6 ? step : 0.0);
      clocked_tick(rig, ap_sample({{A, static_cast<uint64_t>(A_BYTES_PER_S * secs), 900}}), TickTime{wall, mono0 + secs});
    }
    const HistoryState& h = rig.state().history;
    const LiveSeries& live = h.live_series.at(std::string("sta:") + A + ":tx");
    ASSERT_EQ(live.size(), 10u);
    for (size_t i = 0; i < live.size(); ++i) {
      EXPECT_EQ(live[i].v, 100.0) << i;
      EXPECT_EQ(cover_secs(live.cover(i)), 2.0) << i;
    }
    // Ahead: 20 s in all, none for the step; behind: the tiers take nothing
    // stamped before what they hold, and keep the 10 s before the step.
    const double want = step > 0 ? 100.0 * 20.0 : 100.0 * 10.0;
    for (size_t tier = 0; tier < TIERS.size(); ++tier) {
      EXPECT_NEAR(tier_volume(h, tier, std::string("sta:") + A + ":tx"), want, 1e-6) << TIERS[tier].name;
    }
  }
}


// Ticks of 1 s; A is missing from ticks 5 to 30, and the tick that finds it
// again takes longer than the others, as on a loaded machine. The band
// total's slot must take what A moved meanwhile in full, as A's own does.
TEST(StationRates, ABandTotalCountsWhatMovedWhenTheTickBackIsLonger) {
  for (const double back : {1.0, 2.0, 4.0}) {
    SCOPED_TRACE(back);
    IngestRig rig;
    double secs = 0.0;
    for (int k = 1; k <= 40; ++k) {
      secs += k == 31 ? back : 1.0;
      std::vector<Client> clients;
      if (k < 5 || k > 30) clients.push_back({A, static_cast<uint64_t>(A_BYTES_PER_S * secs), 900});
      clocked_tick(rig, ap_sample(clients), TickTime{1800000000.0 + secs, 5000.0 + secs});
    }
    const double moved = 100.0 * (secs - 1.0);
    for (size_t tier = 0; tier < TIERS.size(); ++tier) {
      SCOPED_TRACE(TIERS[tier].name);
      EXPECT_NEAR(tier_volume(rig.state().history, tier, std::string("sta:") + A + ":tx"), moved, 100.0);
      EXPECT_NEAR(tier_volume(rig.state().history, tier, "agg:5G:tx"), moved, 100.0);
    }
  }
}

}  // namespace
}  // namespace corvane
