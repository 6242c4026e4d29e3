/*
 * Starts the tick's document: stamps it with the caller's time and the shared settings and moves
 * the sample's errors into it.
 */
#include "ingest.h"

namespace corvane {

IngestResult ingest_sample(const Shared& shared, State& state, Sample sample, double now) {
  (void)state;
  IngestResult r;
  Snapshot& s = r.snapshot;
  s.ts = now;
  s.host = shared.hostname;
  s.demo = shared.demo;
  s.interval = shared.interval;
  s.errors = std::move(sample.errors);
  if (shared.control) {
    const ControlContext& c = *shared.control;
    // Control disallowed clears both automatic flags, but not dry_run.
    s.control = ControlState{c.allow_control, c.dry_run, c.allow_control && c.airtime_auto,
                             c.allow_control && c.steer_auto};
  }
  return r;
}

}  // namespace corvane
