// The block every thread shares (Shared) and the collector's long-lived
// State behind the state mutex. Lock order: the source mutex and the state
// mutex are never held together; the event log's mutex may be taken while
// the state mutex is held, never the reverse.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "control_context.h"
#include "events.h"
#include "sample.h"

namespace corvane {

struct State {
  std::shared_ptr<const std::string> snapshot_json;
};

struct Shared {
  std::mutex source_mu;
  std::unique_ptr<Source> source;  // guarded by source_mu
  std::string hostname;
  ControlHandle control;
  EventLogHandle events;
  double interval = 2.0;
  std::mutex state_mu;
  State state;  // guarded by state_mu
  bool demo = false;
};

using SharedHandle = std::shared_ptr<Shared>;

}  // namespace corvane
