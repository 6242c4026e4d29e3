#include "ingest.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "airtime.h"
#include "ingest_events.h"
#include "ingest_neighbours.h"
#include "ingest_radios.h"
#include "ingest_stations.h"
#include "planner.h"
#include "steering.h"
#include "util.h"

namespace corvane {
namespace {

std::optional<double> as_double(std::optional<int32_t> v) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

// The series keys of a station share the stem "sta:<mac>" (and
// "sta:<mac>:l<id>" for a link); they are built in one reused buffer because
// a large access point records thousands of values per tick and a fresh
// string per key costs more than the recording itself.
class KeyBuf {
 public:
  KeyBuf() { text_.reserve(64); }
  // Starts over with `a` + `b`; the result is the stem later keys extend.
  void stem(std::string_view a, std::string_view b) {
    text_.assign(a);
    text_.append(b);
    stem_ = text_.size();
  }
  // Extends the stem by ":l<id>" and makes that the stem.
  void link_stem(size_t base, uint32_t id) {
    text_.resize(base);
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, id);
    text_.append(":l");
    text_.append(buf, r.ptr);
    stem_ = text_.size();
  }
  size_t stem_size() const { return stem_; }
  // The stem followed by `suffix`; valid until the next call.
  std::string_view with(std::string_view suffix, size_t base) {
    text_.resize(base);
    text_.append(suffix);
    return text_;
  }
  std::string_view with(std::string_view suffix) { return with(suffix, stem_); }

 private:
  std::string text_;
  size_t stem_ = 0;
};

// Rates for every station and link, and the station series; returns the
// seconds each rate was measured over, one entry per station.
std::vector<RateSecs> station_pass(State& state, const LinkTable& links, std::vector<Station>& stations,
                                   TickTime tick) {
  KeyBuf key;
  std::vector<RateSecs> secs(stations.size());
  for (size_t i = 0; i < stations.size(); ++i) {
    Station& s = stations[i];
    RateSecs& own = secs[i];
    const std::optional<uint64_t> connected = s.stats.connected_s;
    own.station = rate_step(state.ingest.prev_counters, station_counter_key(s), s.stats, tick.mono, connected);
    key.stem("sta:", s.mac);
    const size_t base = key.stem_size();
    history_record(state.history, key.with(":tx"), s.stats.mbps_tx, tick.wall, own.station);
    history_record(state.history, key.with(":rx"), s.stats.mbps_rx, tick.wall, own.station);
    live_push(state.history, key.with(":sig"), as_double(s.stats.signal), tick.wall);
    own.links.reserve(s.links.size());
    for (StationLink& l : s.links) {
      // A link is as new as its client's association.
      const std::optional<double> over = rate_step(state.ingest.prev_counters, link_counter_key(s, l.id), l.stats,
                                                   tick.mono, l.stats.connected_s ? l.stats.connected_s : connected);
      own.links.push_back(over);
      apply_link_table(links, s.iface, l);
      key.link_stem(base, l.id);
      live_push(state.history, key.with(":tx"), l.stats.mbps_tx, tick.wall, over);
      live_push(state.history, key.with(":sig"), as_double(l.stats.signal), tick.wall);
    }
  }
  return secs;
}

void record_band_totals(State& state, const std::vector<Station>& stations, const std::vector<Radio>& radios,
                        std::span<const RateSecs> secs, double now) {
  auto totals = band_totals(stations, radios, secs);
  if (!totals) return;
  KeyBuf key;
  for (const auto& [band, sums] : *totals) {
    key.stem("agg:", band);
    history_record_total(state.history, key.with(":tx"), round_to(sums.first.sum, 2), sums.first.terms, now);
    history_record_total(state.history, key.with(":rx"), round_to(sums.second.sum, 2), sums.second.terms, now);
  }
}

void record_snr(State& state, const std::vector<Station>& stations, double now) {
  KeyBuf key;
  for (const Station& s : stations) {
    key.stem("sta:", s.mac);
    const size_t base = key.stem_size();
    for (const StationLink& l : s.links) {
      if (!l.stats.snr) continue;  // spares forming a key that records nothing
      key.link_stem(base, l.id);
      live_push(state.history, key.with(":snr"), as_double(l.stats.snr), now);
    }
    live_push(state.history, key.with(":snr", base), as_double(s.stats.snr), now);
  }
}

void housekeeping(State& state, TickTime tick) {
  age_history(state.history, tick.wall, INGEST_STALE_S);
  std::erase_if(state.ingest.prev_counters,
                [&](const auto& e) { return tick.mono - e.second.time > INGEST_STALE_S; });
}

}  // namespace

IngestResult ingest_sample(const IngestContext& ctx, State& state, Sample sample, TickTime tick) {
  const double now = tick.wall;
  // Events always have somewhere to go, so the steps below need no checks.
  EventLog scratch_log;
  EventLog& log = ctx.events ? *ctx.events : scratch_log;
  IngestMemory& mem = state.ingest;

  // The scan block, channel lists and survey outlive the sample: the
  // planner reads them between scans.
  bool had_scan = sample.scan.has_value();
  if (had_scan) state.neighbours.scan = std::move(sample.scan);
  if (sample.channels) mem.channels = std::move(*sample.channels);
  mem.survey = std::move(sample.survey);

  merge_scan_results(state.neighbours, had_scan ? &*state.neighbours.scan : nullptr, mem.survey,
                     sample.scan_events, now);

  // Stations: rates and retry shares, link frequencies, station series.
  LinkTable links = build_link_table(sample.interfaces);
  const std::vector<RateSecs> rate_secs = station_pass(state, links, sample.stations, tick);

  // Radios with their channel load, 802.11be flag and hostapd state.
  std::vector<Radio> radios = build_radios(sample.interfaces, mem.survey, mem.prev_survey, state.history, now);
  apply_hostapd(radios, sample.hostapd, sample.hostapd_links);

  // Band totals need the rates; signal-to-noise ratios need the radios'
  // noise floors.
  record_band_totals(state, sample.stations, radios, rate_secs, now);
  apply_snr(sample.stations, radios);
  record_snr(state, sample.stations, now);
  count_stations(radios, sample.stations);

  // Change events against the previous sample; the first sample only
  // fills the views.
  bool first = !mem.started;
  mem.started = true;
  radio_events(log, mem.prev_radios, radios, first);
  station_events(log, mem.prev_stations, sample.stations, first);
  rdd_events(log, mem.prev_rdd, sample.hw, first);
  hostapd_events(log, mem.prev_hostapd, hostapd_by_label(std::move(sample.hostapd), sample.hostapd_links), first);
  error_events(log, mem.known_errors, sample.errors);
  for (std::string& failure : sample.failures) log.push_event("error", "system", std::move(failure));
  if (first) {
    log.push_event("info", "system",
                   "monitoring started: " + std::to_string(radios.size()) + " radio(s), " +
                       std::to_string(sample.stations.size()) + " station(s)");
  }

  // The planner runs at most every PLAN_INTERVAL_S; a NaN difference plans
  // too.
  if (!(now - mem.last_plan_time < PLAN_INTERVAL_S)) {
    mem.last_plan_time = now;
    std::optional<NeighbourView> view = group_neighbours(state.neighbours, now);
    PlanInput in{radios, mem.survey, state.neighbours.scan_times, mem.channels, now, view ? &*view : nullptr};
    mem.plan = plan_channels(in);
  }

  IngestResult result;

  // Airtime analysis; its actions come first.
  AirtimeResult airtime = analyse_airtime(state.airtime, sample.stations, now);
  for (SetAirtime& a : airtime.actions) {
    result.actions.push_back(AutoAction{std::string(ORIGIN_AUTO_AIRTIME), std::move(a)});
  }

  // Steering suggestions, with an automatic request once a station's
  // cooldown has run out (a NaN cooldown counts as run out).
  std::vector<SteerSuggestion> steer = build_steer_suggestions(state.steer, sample.stations, radios, now);
  std::vector<SteerSuggestionDoc> steering;
  steering.reserve(steer.size());
  for (SteerSuggestion& s : steer) {
    if (ctx.control.steer_auto && !(s.doc.cooldown_left_s > 0)) {
      result.steered.push_back(s.doc.mac);
      result.actions.push_back(AutoAction{std::string(ORIGIN_AUTO_STEER), s.action});
    }
    steering.push_back(std::move(s.doc));
  }

  // Idle series and counter bases go; tier series age out.
  housekeeping(state, tick);
  if (auto behind = clock_behind_report(state.history)) log.push_event("warn", "system", std::move(*behind));

  Snapshot& snap = result.snapshot;
  snap.ts = now;
  snap.host = ctx.hostname;
  snap.demo = ctx.demo;
  snap.interval = ctx.interval;
  snap.errors = std::move(sample.errors);
  snap.radios = std::move(radios);
  snap.stations = std::move(sample.stations);
  snap.hw = std::move(sample.hw);
  snap.plan = mem.plan;
  snap.airtime = std::move(airtime.rows);
  snap.steering = std::move(steering);
  snap.control = ctx.control;
  return result;
}

}  // namespace corvane
