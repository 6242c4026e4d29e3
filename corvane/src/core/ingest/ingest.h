// The ingest: folds one Sample into the State (rates, channel load, history
// series, change events, neighbour cache, the planner, airtime analysis and
// steering) and returns the tick's document with its automatic actions.
// Runs under the state mutex held by the caller; it never runs a command
// and never locks anything but the event log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control_action.h"
#include "events.h"
#include "model.h"
#include "sample.h"
#include "state.h"

namespace corvane {

inline constexpr double PLAN_INTERVAL_S = 10.0;
// Idle live series and counter bases older than this are dropped (counter
// bases by the monotonic clock).
inline constexpr double INGEST_STALE_S = 600.0;

// What the ingest needs of the daemon besides the sample; fixed for the
// life of the process.
struct IngestContext {
  std::string hostname;
  bool demo = false;
  double interval = 2.0;
  // The document's control switches; steer_auto already implies that
  // control is allowed.
  ControlState control;
  EventLogHandle events;  // none: events are dropped
};

// What one ingest hands back to the collector cycle.
struct IngestResult {
  Snapshot snapshot;
  // Airtime actions first, then steering ones.
  std::vector<AutoAction> actions;
  // MACs of the stations that got an automatic steering request, in order.
  std::vector<std::string> steered;
};

// The clocks of one tick, each read once. The wall clock stamps everything
// the tick records; the monotonic clock measures the time between samples,
// which a wall clock that steps would stretch or shrink. The collector hands
// the history's clock witness the same pair.
struct TickTime {
  double wall = 0.0;
  double mono = 0.0;
};

IngestResult ingest_sample(const IngestContext& ctx, State& state, Sample sample, TickTime tick);

}  // namespace corvane
