// End to end: the real demo source through the real ingest, and the built
// program's one-shot output, checked by the relations between its values.
#include "ingest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "demo.h"
#include "ingest_events.h"
#include "ingest_fixture.h"
#include "testutil.h"
#include "util.h"

namespace corvane {
namespace {

using nlohmann::ordered_json;
using testing::IngestRig;

// Without both counters, or when the later one is lower, no rate is expected; testing that first
// also keeps the unsigned subtraction from wrapping. Otherwise the byte growth becomes megabits
// per second: 2,500,000 bytes over 2 s give 2.5e6 * 8 / 2 / 1e6 = 10.
std::optional<double> expected_mbps(std::optional<uint64_t> before, std::optional<uint64_t> after, double dt) {
  if (!before || !after || *after < *before) return std::nullopt;
  return round_to(static_cast<double>(*after - *before) * 8.0 / dt / 1e6, 2);
}

TEST(IngestDemo, RatesAndChannelLoadFollowTheSampleCounters) {
  // A fixed clock per sample so that the ingest's dt is exact.
  double clock_s = 1700000000.0;
  // The lambda captures clock_s by reference, so advancing that variable also moves the time the
  // source sees; it has to outlive the source.
  auto source = demo_source_new([&] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(clock_s)));
  });
  IngestRig rig;
  Sample a = source->sample();
  // The ingest takes the sample by move, so a copy keeps the raw counters for the comparisons
  // below.
  Sample a_copy = a;
  rig.ingest(std::move(a), clock_s);
  clock_s += 2.0;
  Sample b = source->sample();
  Sample b_copy = b;
  IngestResult r = rig.ingest(std::move(b), clock_s);
  const Snapshot& snap = r.snapshot;

  ASSERT_FALSE(snap.stations.empty());
  // Stations are paired by position from here on, which holds only while both samples list them in
  // the same order; the MAC assertion in the loop stops the test if they do not.
  ASSERT_EQ(snap.stations.size(), b_copy.stations.size());
  for (size_t i = 0; i < snap.stations.size(); ++i) {
    const Station& got = snap.stations[i];
    const Station& before = a_copy.stations.at(i);
    SCOPED_TRACE(got.mac);
    ASSERT_EQ(before.mac, got.mac);
    EXPECT_EQ(got.stats.mbps_tx, expected_mbps(before.stats.tx_bytes, got.stats.tx_bytes, 2.0));
    EXPECT_EQ(got.stats.mbps_rx, expected_mbps(before.stats.rx_bytes, got.stats.rx_bytes, 2.0));
    // Two absent rates would compare equal above, so this makes sure that a rate was really worked
    // out.
    EXPECT_TRUE(got.stats.mbps_tx);
    for (size_t k = 0; k < got.links.size(); ++k) {
      EXPECT_EQ(got.links[k].stats.mbps_tx,
                expected_mbps(before.links.at(k).stats.tx_bytes, got.links[k].stats.tx_bytes, 2.0));
    }
  }

  // Busy shares from the survey differences of the radio's in-use entry.
  ASSERT_FALSE(snap.radios.empty());
  for (const Radio& radio : snap.radios) {
    SCOPED_TRACE(radio_label(radio.iface, radio.link));
    ASSERT_TRUE(radio.freq);
    // The result points into the sample's own survey list, so it is valid only as long as that
    // sample lives; null means that no entry on the radio's frequency is in use.
    auto in_use = [&](const Sample& s) -> const SurveyEntry* {
      for (const auto& e : s.survey.at(radio.iface)) {
        if (e.freq == *radio.freq && e.in_use) return &e;
      }
      return nullptr;
    };
    const SurveyEntry* p = in_use(a_copy);
    const SurveyEntry* c = in_use(b_copy);
    ASSERT_TRUE(p && c);
    double active = static_cast<double>(*c->active_ms - *p->active_ms);
    ASSERT_GT(active, 0.0);
    // The share is busy growth over active growth: 300 ms busy within 1000 ms active gives 30.0.
    EXPECT_EQ(radio.busy_pct, round_to(static_cast<double>(*c->busy_ms - *p->busy_ms) * 100.0 / active, 1));
    EXPECT_EQ(radio.noise, c->noise);
  }
}

// Random samples with missing fields, counters that jump back and a clock
// that stalls or steps back: the ingest keeps its invariants throughout.
TEST(IngestRandom, InvariantsHoldOnArbitrarySamples) {
  // The generator is a xorshift with a fixed seed, so a failing run can be repeated. The state
  // must not be zero, since shifts and xors would then keep it at zero.
  uint64_t rng = 0x2545F4914F6CDD1DULL;
  auto next = [&](uint64_t n) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng % n;
  };
  // About one value in six goes missing. The caller has already drawn v by then, so a missing
  // value still advances the generator.
  auto maybe = [&](uint64_t v) -> std::optional<uint64_t> {
    if (next(6) == 0) return std::nullopt;
    return v;
  };
  IngestRig rig;
  double now = 1000.0;
  for (int tick = 0; tick < 300; ++tick) {
    Sample s;
    size_t n_if = next(4);
    for (size_t i = 0; i < n_if; ++i) {
      IwInterface ifc = testing::make_iface("wlan" + std::to_string(i), static_cast<uint32_t>(i),
                                            next(3) ? std::optional<uint32_t>(2412 + 20 * next(300)) : std::nullopt,
                                            36, 80);
      // Up to three draws pick ids from 0 to 3, and a repeated id overwrites the earlier link:
      // draws of 2, 2 and 0 leave two links. The radio count below therefore uses links.size(),
      // not n.
      for (uint32_t l = 0, n = static_cast<uint32_t>(next(4)); l < n; ++l) {
        ifc.links[static_cast<uint32_t>(next(4))] =
            testing::make_link(next(2) ? std::optional<uint32_t>(5180 + 20 * next(40)) : std::nullopt);
      }
      for (size_t k = 0, n = next(3); k < n; ++k) {
        s.survey[ifc.name].push_back(testing::make_survey(ifc.freq.value_or(5180), next(2), -90, maybe(next(5000)),
                                                          maybe(next(5000)), maybe(next(5000)), maybe(next(5000))));
      }
      s.interfaces.push_back(ifc);
    }
    for (size_t k = 0, n = next(6); k < n; ++k) {
      std::vector<uint32_t> ids;
      for (uint32_t id = 0; id < 3; ++id) {
        if (next(2)) ids.push_back(id);
      }
      // With eight MACs and up to five stations, one sample can hold the same MAC twice. A station
      // may also name an interface that the sample lacks; wlan3 never exists, because n_if is at
      // most 3.
      Station st = testing::make_station("02:00:00:00:00:0" + std::to_string(next(8)),
                                         "wlan" + std::to_string(next(4)), ids);
      // Counters are drawn afresh on each tick instead of growing, so they often fall below the
      // previous value.
      st.stats.tx_bytes = maybe(next(1u << 30));
      st.stats.rx_bytes = maybe(next(1u << 30));
      st.stats.tx_pkts = maybe(next(1000));
      st.stats.tx_retries = maybe(next(1000));
      st.stats.signal = -static_cast<int32_t>(next(100));
      for (auto& l : st.links) l.stats = st.stats;
      s.stations.push_back(st);
    }
    // The step is between -1 and 3 seconds, so the elapsed time can be zero or negative.
    now += static_cast<double>(next(5)) - 1.0;  // stalls and steps back too
    size_t n_ifaces = s.interfaces.size();
    size_t want_radios = 0;
    // An interface without links counts as one radio, otherwise each link does: interfaces with 0
    // and 2 links make 3. This must be counted before the sample is moved away.
    for (const auto& i : s.interfaces) want_radios += i.links.empty() ? 1 : i.links.size();
    IngestResult r = rig.ingest(std::move(s), now);
    ASSERT_EQ(r.snapshot.radios.size(), want_radios) << tick << " " << n_ifaces;
    // A missing rate or share passes as 0; only values that are present are really tested.
    auto check_rates = [](const LinkStats& ls) {
      EXPECT_GE(ls.mbps_tx.value_or(0.0), 0.0);
      EXPECT_GE(ls.mbps_rx.value_or(0.0), 0.0);
      EXPECT_GE(ls.retry_pct.value_or(0.0), 0.0);
      EXPECT_LE(ls.retry_pct.value_or(0.0), 100.0);
    };
    for (const Station& st : r.snapshot.stations) {
      check_rates(st.stats);
      for (const StationLink& l : st.links) check_rates(l.stats);
    }
    std::set<std::pair<std::string, std::optional<uint32_t>>> keys;
    for (const Radio& radio : r.snapshot.radios) {
      keys.insert({radio.iface, radio.link});
      if (radio.history_key) {
        EXPECT_EQ(*radio.history_key,
                  "chan:" + radio.iface + ":" + std::to_string(radio.freq.value_or(0)) + ":busy");
      } else {
        EXPECT_FALSE(radio.busy_pct);
      }
      EXPECT_GE(radio.busy_pct.value_or(0.0), 0.0);
    }
    // The remembered radios must match this tick's distinct interface and link pairs in number, so
    // entries of radios that have gone may not pile up.
    EXPECT_EQ(rig.state().ingest.prev_radios.size(), keys.size());
    // The set folds repeated MACs together, as the ingest's state is expected to keep one entry
    // per MAC.
    std::set<std::string> macs;
    for (const Station& st : r.snapshot.stations) macs.insert(st.mac);
    EXPECT_EQ(rig.state().ingest.prev_stations.size(), macs.size());
  }
}

// The document of `corvane --demo --once --json`, keys in document order.
ordered_json once_json() {
  auto res = testing::run_program(testing::corvane_bin(), {"--demo", "--once", "--json", "--interval", "0.2"});
  EXPECT_EQ(res.status, 0) << res.err;
  if (res.out.empty()) {
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty object returned instead of parsing empty text, which would throw.
    ADD_FAILURE() << "no output";
    return ordered_json::object();
  }
  EXPECT_EQ(res.out.back(), '\n');
  return ordered_json::parse(res.out);
}

TEST(IngestEndToEnd, OnceJsonDocumentHoldsTogether) {
  ordered_json doc = once_json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "host", "demo", "interval", "errors", "radios", "stations", "hw",
                                            "plan", "airtime", "steering", "control"}));
  EXPECT_EQ(doc["demo"], true);
  EXPECT_EQ(doc["interval"], 0.2);
  EXPECT_GT(doc["ts"].get<double>(), 1e9);
  EXPECT_TRUE(doc["plan"].is_object());
  EXPECT_EQ(doc["control"]["enabled"], false);

  const auto& radios = doc["radios"];
  const auto& stations = doc["stations"];
  ASSERT_FALSE(radios.empty());
  ASSERT_FALSE(stations.empty());

  // A station with links 0 and 1 adds one to both counts, while one without links is counted per
  // interface. Reading an absent key yields 0, which is what a radio without stations should
  // report.
  std::map<std::pair<std::string, uint64_t>, uint64_t> per_link;
  std::map<std::string, uint64_t> unlinked;
  for (const auto& s : stations) {
    if (s["links"].empty()) ++unlinked[s["iface"]];
    for (const auto& l : s["links"]) ++per_link[{s["iface"], l["id"]}];
  }
  // These pointers lead into doc, so its radios must not be changed while the map is in use.
  std::map<std::pair<std::string, uint64_t>, const ordered_json*> radio_of_link;
  for (const auto& r : radios) {
    SCOPED_TRACE(r.dump());
    ASSERT_TRUE(r["freq"].is_number_unsigned());
    uint32_t f = r["freq"];
    EXPECT_EQ(r["band"], std::string(band_label(f)));
    if (!r["history_key"].is_null()) {
      std::string want = "chan:" + r["iface"].get<std::string>() + ":" + std::to_string(f) + ":busy";
      EXPECT_EQ(r["history_key"], want);
    }
    double busy = r["busy_pct"].get<double>();
    EXPECT_GE(busy, 0.0);
    // A value such as 12.34 would become 12.3 here and fail.
    EXPECT_EQ(busy, std::round(busy * 10) / 10);  // one decimal
    std::string iface = r["iface"];
    if (r["link"].is_null()) {
      EXPECT_EQ(r["stations"], unlinked[iface]);
      EXPECT_EQ(r["stations_unlinked"], 0);
    } else {
      uint64_t id = r["link"];
      uint64_t on_link = per_link[{iface, id}];
      EXPECT_EQ(r["stations"], on_link);
      EXPECT_EQ(r["stations_unlinked"], unlinked[iface]);
      radio_of_link[{iface, id}] = &r;
    }
  }

  for (const auto& s : stations) {
    SCOPED_TRACE(s["mac"].get<std::string>());
    EXPECT_EQ(s["mlo"], s["links"].size() >= 2);
    ASSERT_TRUE(s["mbps_tx"].is_number()) << "two samples give every demo station a rate";
    // The station's figure is expected to be the best of its links: a signal of -50 over noise of
    // -92 gives 42, which wins over a link at 30. Links without a matching radio, signal or noise
    // are left out, and with none remaining nothing is checked.
    std::optional<int64_t> best;
    for (const auto& l : s["links"]) {
      auto it = radio_of_link.find({s["iface"], l["id"]});
      if (it == radio_of_link.end()) continue;
      const auto& radio = *it->second;
      EXPECT_EQ(l["freq"], radio["freq"]);
      EXPECT_EQ(l["channel"], radio["channel"]);
      EXPECT_EQ(l["band"], radio["band"]);
      if (!l["signal"].is_null() && !radio["noise"].is_null()) {
        int64_t snr = l["signal"].get<int64_t>() - radio["noise"].get<int64_t>();
        EXPECT_EQ(l["snr"], snr);
        best = best ? std::max(*best, snr) : snr;
      }
    }
    if (best) {
      EXPECT_EQ(s["snr"], *best);
    }
  }
}

TEST(IngestEndToEnd, OnceTextListsRadiosThenStations) {
  // The JSON and the text come from two separate runs, so only what stays the same between them is
  // compared: names, order and counts, not measured values.
  auto json = once_json();
  auto res = testing::run_program(testing::corvane_bin(), {"--demo", "--once", "--interval", "0.2"});
  ASSERT_EQ(res.status, 0) << res.err;
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text closed by a newline becomes a line. Afterwards start lies just past the last
  // newline, so it equals the output's size only if nothing trails it.
  for (size_t nl; (nl = res.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(res.out.substr(start, nl - start));
  }
  EXPECT_EQ(start, res.out.size()) << "ends with a newline";
  size_t radios = json["radios"].size();
  ASSERT_GT(lines.size(), radios);
  for (size_t i = 0; i < radios; ++i) {
    // Searching backwards from position 0 can match only there, which makes this a test for a
    // prefix.
    EXPECT_EQ(lines[i].rfind(json["radios"][i]["iface"].get<std::string>(), 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(" MHz  tx "), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines[radios], "");
  // The count takes in the radios, the blank line, one line per station plus one per link, and one
  // per error: 2 radios and one station with 2 links make 3 + 3 = 6.
  size_t expected = radios + 1;
  for (const auto& s : json["stations"]) expected += 1 + s["links"].size();
  expected += json["errors"].size();
  EXPECT_EQ(lines.size(), expected);
  EXPECT_EQ(lines[radios + 1].rfind(json["stations"][0]["mac"].get<std::string>(), 0), 0u);
  // This relies on the first station having at least one link, whose line follows directly after
  // its own.
  EXPECT_EQ(lines[radios + 2].rfind("    link ", 0), 0u);
}

}  // namespace
}  // namespace corvane
