// The channel planner: from the tick's radios, the survey counters, the
// cached scan results and the phy channel lists it builds a Plan (neighbour
// bins per 20 MHz sub-channel, usable width, interference scores, 802.11be
// puncturing advice, ranked candidate channels). A pure function of its
// input: it keeps no state, opens no file and never runs a command.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model.h"
#include "model_analysis.h"
#include "sample.h"

namespace corvane {

// The State tables the planner reads; State holds them with these types.
using SurveyMap = std::unordered_map<std::string, std::vector<SurveyEntry>>;
using ScanTimes = std::unordered_map<std::string, std::unordered_map<uint32_t, double>>;
using ChannelLists = std::unordered_map<std::string, std::vector<ChannelInfo>>;

// The neighbour cache as the planner sees it: per interface the cached
// BSSs, each with `last_seen_ms` holding its age at the view's time, and
// the time of the newest scan data.
struct NeighbourView {
  std::unordered_map<std::string, std::vector<ScanBss>> lists;
  double last_scan = 0.0;
};

namespace planner_detail {
const SurveyMap& empty_survey();
const ScanTimes& empty_scan_times();
const ChannelLists& empty_channel_lists();
}  // namespace planner_detail

// Read-only views of data the caller owns; nothing is changed or kept.
struct PlanInput {
  std::span<const Radio> radios;
  const SurveyMap& survey = planner_detail::empty_survey();
  const ScanTimes& scan_times = planner_detail::empty_scan_times();
  const ChannelLists& channels = planner_detail::empty_channel_lists();
  double now = 0.0;
  const NeighbourView* neighbours = nullptr;  // null: no scan data yet
};

inline constexpr uint64_t NEIGHBOUR_MAX_AGE_MS = 900000;
inline constexpr double BUSY_SIGNAL_DBM = -82.0;
inline constexpr double SCAN_FRESH_S = 900.0;
inline constexpr double DFS_PENALTY = 0.75;

// Never fails: missing data yields defaults and notes.
Plan plan_channels(const PlanInput& in);

}  // namespace corvane
