// Airtime analysis: each station's share of the airtime used since the
// previous tick and its throughput per percent, a hog test, and, in the
// automatic mode, SetAirtime actions that throttle persistent hogs and
// restore them later. It only returns rows and actions; it never runs a
// command and takes no lock (the caller holds the state mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "control_action.h"
#include "model.h"
#include "model_analysis.h"

namespace corvane {

// Fixed at start-up; nothing changes them. min_weight <= full_weight.
struct AirtimeSettings {
  double hog_share = 0.5;
  double hog_efficiency_ratio = 0.5;
  double min_busy = 0.05;
  uint32_t full_weight = 256;
  uint32_t min_weight = 32;
  uint32_t hog_samples = 3;
  uint32_t restore_samples = 5;
};

// A station's cumulative airtime counter (tx + rx, microseconds) and the
// tick time at which it was read.
struct AirtimeCounter {
  double time = 0.0;
  uint64_t counter = 0;
};

struct AirtimeState {
  // key "iface|mac" -> previous counter
  std::unordered_map<std::string, AirtimeCounter> prev_counters;
  // MAC -> consecutive hog samples; survives the station leaving
  std::unordered_map<std::string, uint32_t> hog_streak;
  // MAC -> consecutive non-hog samples of a throttled station
  std::unordered_map<std::string, uint32_t> ok_streak;
  // MAC -> interface, the stations this daemon throttled and not restored
  std::unordered_map<std::string, std::string> throttled;
  AirtimeSettings settings;
  bool automatic = false;  // control allowed and airtime auto mode on
};

AirtimeState airtime_state_new(const AirtimeSettings& settings, bool automatic);

struct AirtimeResult {
  std::vector<AirtimeRow> rows;     // largest share first, stable
  std::vector<SetAirtime> actions;  // in station order
};

// Changes `state` in place; `now` is the tick's wall-clock time.
AirtimeResult analyse_airtime(AirtimeState& state, std::span<const Station> stations, double now);

// One station's airtime over the last interval.
struct AirtimeEntry {
  size_t station = 0;  // index into the tick's stations
  double delta_us = 0.0;
  double dt_s = 0.0;
};

// Efficiencies (Mbit/s per percent) of the active entries other than
// `self` whose MAC differs from its MAC and whose percent is above 0.
std::vector<double> others_efficiency(std::span<const Station> stations,
                                      std::span<const AirtimeEntry> entries, size_t self,
                                      double total_us);

// Drops counters and throttle records of stations whose "iface|mac" key
// is not in `present`.
void prune_airtime_state(AirtimeState& state, const std::unordered_set<std::string>& present);

}  // namespace corvane
