/*
 * Turns cumulative per-station airtime counters into shares, efficiencies, hog verdicts and weight
 * changes. analyse_airtime works in passes over one tick: counter differences become entries,
 * their total turns them into Figures, and each entry is then judged against the others.
 * AirtimeState carries the previous counters, the streaks and the throttle records between ticks,
 * so a verdict leads to an action only after enough samples. Throttle records change when an
 * action is queued.
 */
#include "airtime.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util.h"

namespace corvane {

namespace {

// A station counts as active when it used at least this fraction of its
// interval; fixed, not a setting.
constexpr double ACTIVE_FRACTION = 0.02;

std::string station_key(const Station& s) { return s.iface + "|" + s.mac; }

struct Figures {
  double share = 0.0;
  double pct = 0.0;
  double mbps = 0.0;
  std::optional<double> efficiency;
  bool active = false;
};

Figures figures_of(const Station& s, const AirtimeEntry& e, double total_us) {
  Figures f;
  // A tick in which nobody used airtime has no shares at all; 0/0 must not
  // turn into a NaN share.
  if (total_us > 0.0) {
    f.share = e.delta_us / total_us;
    f.pct = 100.0 * e.delta_us / total_us;
  }
  f.mbps = s.stats.mbps_tx.value_or(0.0) + s.stats.mbps_rx.value_or(0.0);
  if (f.pct > 0.0) f.efficiency = f.mbps / f.pct;
  f.active = e.delta_us / (e.dt_s * 1e6) >= ACTIVE_FRACTION;
  return f;
}

// Divides the equal-split weight by the share used: a full weight of 256 with 4 active stations
// gives base 64, and a share of 0.8 gives 80. share must be above 0, which the hog test ensures.
uint32_t suggested_weight(const AirtimeSettings& cfg, double base, double share) {
  double w = std::round(base / share);
  w = std::clamp(w, static_cast<double>(cfg.min_weight), static_cast<double>(cfg.full_weight));
  return static_cast<uint32_t>(w);
}

// Stops at the maximum, as wrapping to 0 would restart the streak.
void bump(std::unordered_map<std::string, uint32_t>& streaks, const std::string& mac) {
  uint32_t& n = streaks[mac];
  if (n < std::numeric_limits<uint32_t>::max()) ++n;
}

}  // namespace

AirtimeState airtime_state_new(const AirtimeSettings& settings, bool automatic) {
  AirtimeState st;
  st.settings = settings;
  st.automatic = automatic;
  return st;
}

std::vector<double> others_efficiency(std::span<const Station> stations,
                                      std::span<const AirtimeEntry> entries, size_t self,
                                      double total_us) {
  const std::string& mac = stations[entries[self].station].mac;
  std::vector<double> out;
  for (size_t j = 0; j < entries.size(); ++j) {
    if (j == self) continue;
    const Station& other = stations[entries[j].station];
    if (other.mac == mac) continue;
    Figures f = figures_of(other, entries[j], total_us);
    if (f.active && f.pct > 0.0 && f.efficiency) out.push_back(*f.efficiency);
  }
  return out;
}

void prune_airtime_state(AirtimeState& state, const std::unordered_set<std::string>& present) {
  std::erase_if(state.prev_counters, [&](const auto& kv) { return !present.contains(kv.first); });
  // Joins the pair in the same order as station_key. A station now seen only on another interface
  // loses its record.
  std::erase_if(state.throttled, [&](const auto& kv) {
    return !present.contains(kv.second + "|" + kv.first);
  });
}

AirtimeResult analyse_airtime(AirtimeState& state, std::span<const Station> stations, double now) {
  const AirtimeSettings& cfg = state.settings;

  std::vector<AirtimeEntry> entries;
  std::unordered_set<std::string> present;
  for (size_t i = 0; i < stations.size(); ++i) {
    const Station& s = stations[i];
    std::string key = station_key(s);
    // Comes before the counter test, so a station that reports no airtime this tick keeps its
    // stored state, and before key is moved from.
    present.insert(key);
    if (!s.stats.tx_airtime_us && !s.stats.rx_airtime_us) continue;
    const uint64_t counter = s.stats.tx_airtime_us.value_or(0) + s.stats.rx_airtime_us.value_or(0);
    auto [it, inserted] = state.prev_counters.try_emplace(std::move(key));
    const AirtimeCounter prev = it->second;
    it->second = AirtimeCounter{now, counter};
    // The new reading is already stored, so a skipped tick still sets the baseline: a counter
    // falling from 5000 to 100 yields no entry, and the next delta counts from 100.
    if (inserted || !(prev.time < now) || prev.counter > counter) continue;
    entries.push_back(AirtimeEntry{i, static_cast<double>(counter - prev.counter), now - prev.time});
  }

  prune_airtime_state(state, present);

  double total = 0.0;
  double longest = 0.0;
  size_t active = 0;
  std::vector<Figures> figures;
  figures.reserve(entries.size());
  for (const AirtimeEntry& e : entries) {
    total += e.delta_us;
    longest = std::max(longest, e.dt_s);
  }
  for (const AirtimeEntry& e : entries) {
    figures.push_back(figures_of(stations[e.station], e, total));
    if (figures.back().active) ++active;
  }
  const double busy = longest > 0.0 ? total / (longest * 1e6) : 0.0;
  const bool judged = busy >= cfg.min_busy && active >= 2;
  const double base = active > 0 ? static_cast<double>(cfg.full_weight) / static_cast<double>(active)
                                 : 0.0;

  AirtimeResult result;
  result.rows.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Station& s = stations[entries[i].station];
    const Figures& f = figures[i];

    bool hog = false;
    double median = 0.0;
    if (judged && f.share >= cfg.hog_share && f.active && f.pct > 0.0) {
      std::vector<double> others = others_efficiency(stations, entries, i, total);
      if (!others.empty()) {
        std::sort(others.begin(), others.end());
        // Takes the upper middle for an even count: of 2 and 6 it is 6, and with a ratio of 0.5 a
        // hog is then below 3.
        median = others[others.size() / 2];
        hog = f.efficiency && *f.efficiency < cfg.hog_efficiency_ratio * median;
      }
    }

    const std::optional<uint32_t> weight = s.stats.airtime_weight;
    const uint32_t suggested =
        hog ? suggested_weight(cfg, base, f.share) : weight.value_or(cfg.full_weight);
    // Read before the streak handling changes the record, so a station throttled in this tick
    // shows it from its next row on.
    const bool throttled = state.throttled.contains(s.mac);

    AirtimeRow row;
    row.mac = s.mac;
    row.iface = s.iface;
    row.share_pct = std::round(f.share * 1000.0) / 10.0;
    row.mbps = round_to(f.mbps, 2);
    if (f.efficiency) row.efficiency = round_to(*f.efficiency, 2);
    row.weight = weight;
    row.suggested = suggested;
    row.hog = hog;
    row.throttled = throttled;
    if (hog) {
      row.reason = "uses " + fixed(100.0 * f.share, 0) + "% of the airtime for " + fixed(f.mbps, 1) +
                   " Mbit/s (" + fixed(*f.efficiency, 2) + " Mbit/s per % vs " + fixed(median, 2) +
                   " for the others)";
    } else if (throttled) {
      row.reason = "throttled by this daemon";
    }
    result.rows.push_back(std::move(row));

    if (hog) {
      state.ok_streak.erase(s.mac);
      bump(state.hog_streak, s.mac);
      // A missing weight differs from any suggestion, so it counts as a reason to act. When the
      // weight already matches, no record is made and no restore follows from it.
      if (state.automatic && state.hog_streak[s.mac] >= cfg.hog_samples && !throttled &&
          weight != suggested) {
        state.throttled[s.mac] = s.iface;
        result.actions.push_back(SetAirtime{s.iface, s.mac, suggested});
      }
    } else {
      state.hog_streak.erase(s.mac);
      if (throttled) {
        // A hog sample erases this streak, so with restore_samples at 5 it takes five entries
        // without one. The restore sets full_weight, not the weight seen before.
        bump(state.ok_streak, s.mac);
        if (state.ok_streak[s.mac] >= cfg.restore_samples) {
          state.ok_streak.erase(s.mac);
          state.throttled.erase(s.mac);
          result.actions.push_back(SetAirtime{s.iface, s.mac, cfg.full_weight});
        }
      }
    }
  }

  // Compares the rounded shares, so 33.31 and 33.34 tie and stay in station order.
  std::stable_sort(result.rows.begin(), result.rows.end(),
                   [](const AirtimeRow& a, const AirtimeRow& b) { return a.share_pct > b.share_pct; });
  return result;
}

}  // namespace corvane
