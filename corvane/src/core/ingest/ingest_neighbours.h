// The neighbour cache: every BSS any scan reported, kept 900 s after its
// last sighting, and per interface and frequency the time it was last
// scanned; turned into the planner's NeighbourView when the planner runs.
// Runs under the state mutex held by the caller; never locks itself.
#pragma once

#include <optional>
#include <span>

#include "planner.h"
#include "sample.h"
#include "state.h"

namespace corvane {

inline constexpr double NEIGHBOUR_KEEP_S = 900.0;

// Folds one sample into the cache: its scan block (none when the sample had
// none), the in-use survey frequencies and the scan-finished events.
void merge_scan_results(NeighbourCache& cache, const ScanResults* scan, const SurveyMap& survey,
                        std::span<const IwEvent> scan_events, double now);

// The cached BSSs per interface with their age at `now` in `last_seen_ms`,
// each list ordered by frequency, then BSSID; nothing before any scan data.
std::optional<NeighbourView> group_neighbours(const NeighbourCache& cache, double now);

}  // namespace corvane
