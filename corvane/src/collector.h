// The collector cycle: sample the source, ingest under the state mutex,
// publish the rendered document, then run the automatic actions unlocked.
#pragma once

#include <memory>
#include <thread>

#include "model.h"
#include "state.h"

namespace corvane {

SharedHandle shared_state_new(std::unique_ptr<Source> source, ControlHandle control, EventLogHandle events,
                              double interval);
Snapshot collector_tick(Shared& shared);
[[noreturn]] void collector_loop(SharedHandle shared);
// Starts the "collector" thread; the caller detaches it.
std::thread spawn_collector(SharedHandle shared);

}  // namespace corvane
