/*
 * Builds the shared state from the moved-in source, control and events, and starts a thread whose
 * loop sleeps in one-second steps and never returns.
 */
#include "collector.h"

#include <chrono>

namespace corvane {

SharedHandle shared_state_new(std::unique_ptr<Source> source, ControlHandle control, EventLogHandle events,
                              double interval) {
  auto s = std::make_shared<Shared>();
  s->source = std::move(source);
  s->control = std::move(control);
  s->events = std::move(events);
  s->interval = interval;
  // Set before the handle is shared, so a reader finds an empty JSON object.
  s->state.snapshot_json = std::make_shared<const std::string>("{}");
  return s;
}

Snapshot collector_tick(Shared&) { return Snapshot{}; }

void collector_loop(SharedHandle) {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::thread spawn_collector(SharedHandle shared) { return std::thread(collector_loop, std::move(shared)); }

}  // namespace corvane
