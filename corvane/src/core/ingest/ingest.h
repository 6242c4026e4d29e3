// The ingest: folds one Sample into the State (rates, channel load, history
// series, change events, neighbour cache, the planner, airtime analysis and
// steering) and returns the tick's document with its automatic actions.
// Runs under the state mutex held by the caller; it never runs a command.
#pragma once

#include <optional>
#include <string>

#include "sample.h"
#include "state.h"

namespace corvane {

inline constexpr double PLAN_INTERVAL_S = 10.0;
// Idle live series and counter bases older than this are dropped.
inline constexpr double INGEST_STALE_S = 600.0;

// `shared` gives the host name, demo flag, interval, control switches and
// the event log; `now` is the tick's wall-clock time, used throughout.
IngestResult ingest_sample(const Shared& shared, State& state, Sample sample, double now);

// Decimal digits, or "?" when absent.
std::string channel_text(std::optional<uint32_t> v);

}  // namespace corvane
