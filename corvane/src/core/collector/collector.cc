#include "collector.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "control_exec.h"
#include "files.h"
#include "guard.h"
#include "ingest.h"
#include "named_thread.h"
#include "utf8.h"
#include "util.h"

namespace corvane {
namespace {

ControlState control_state(const ControlHandle& control) {
  if (!control) return ControlState{};
  const ControlContext& c = *control;
  return ControlState{c.allow_control, c.dry_run, c.allow_control && c.airtime_auto,
                      c.allow_control && c.steer_auto};
}

// Rendering has no failure of its own; only memory can run out, and then
// the tick publishes "{}" rather than losing the collector.
std::string render_or_empty(const Snapshot& snap) {
  try {
    return render_snapshot(snap);
  } catch (const std::exception&) {
    return "{}";
  }
}

Sample take_sample(Shared& shared) {
  std::lock_guard lock(shared.source_mu);
  try {
    return shared.source->sample();
  } catch (...) {
    // Whatever escaped the source, the collector goes on and asks again
    // next tick.
    Sample failed;
    failed.errors.emplace_back(SOURCE_PANICKED);
    return failed;
  }
}

// Sleeps for `secs`, forever when it is infinite; long pauses go in chunks
// so no duration conversion can overflow.
void rest(double secs) {
  constexpr double REST_CHUNK_S = 86400.0;
  while (secs > 0.0) {
    double part = std::min(secs, REST_CHUNK_S);
    std::this_thread::sleep_for(std::chrono::duration<double>(part));
    if (!std::isinf(secs)) secs -= part;
  }
}

}  // namespace

std::string read_hostname(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text || !is_valid_utf8(*text)) return "unknown";
  return std::string(trim_ws(*text));
}

IngestContext ingest_context(const Shared& shared) {
  return IngestContext{shared.hostname, shared.demo, shared.interval, control_state(shared.control), shared.events};
}

SharedHandle shared_state_new(std::unique_ptr<Source> source, ControlHandle control, EventLogHandle events,
                              double interval, const std::string& hostname_path) {
  auto shared = std::make_shared<Shared>();
  shared->hostname = read_hostname(hostname_path);
  shared->demo = source->is_demo();
  shared->source = std::move(source);
  bool automatic = control && control->allow_control && control->airtime_auto;
  shared->with_state([&](State& s) {
    s.airtime = airtime_state_new(AirtimeSettings{0.5, 0.5, 0.05, 256, 32, 3, 5}, automatic);
    s.steer = SteerState{{}, SteerSettings{60.0, 30.0, 600.0, 25}};
  });
  shared->control = std::move(control);
  shared->events = std::move(events);
  shared->interval = interval;

  Snapshot initial;
  initial.ts = 0.0;
  initial.host = shared->hostname;
  initial.demo = shared->demo;
  initial.interval = interval;
  initial.errors = {"waiting for first sample"};
  initial.control = control_state(shared->control);
  shared->publish(std::make_shared<const std::string>(render_snapshot(initial)));
  return shared;
}

void run_auto_actions(Shared& shared, const std::vector<AutoAction>& actions,
                      const std::vector<std::string>& steered) {
  if (shared.control) {
    for (const AutoAction& a : actions) (void)execute_action(*shared.control, a.origin, a.action);
  }
  if (steered.empty()) return;
  const double now = wall_now();
  shared.with_state([&](State& s) {
    for (const std::string& mac : steered) s.steer.last_steer.insert_or_assign(mac, now);
  });
}

Snapshot collector_tick(Shared& shared, IngestFn ingest) {
  Sample sample = take_sample(shared);
  const IngestContext ctx = ingest_context(shared);
  IngestResult result = shared.with_state([&](State& s) {
    // One reading of each clock serves the whole tick: the rates are
    // measured over the same monotonic spacing that the witness gives the
    // history, so a regular tick counts exactly its own time. The monotonic
    // clock is also the witness of which wall-clock reading to trust when
    // the wall clock steps.
    const TickTime tick{wall_now(), mono_now()};
    observe_clock(s.history, tick.wall, tick.mono);
    return ingest(ctx, s, std::move(sample), tick);
  });
  // The snapshot is the tick's own: it is rendered without the lock.
  shared.publish(std::make_shared<const std::string>(render_or_empty(result.snapshot)));
  run_auto_actions(shared, result.actions, result.steered);
  return std::move(result.snapshot);
}

double collector_pause(double interval, double elapsed) {
  double left = interval - elapsed;
  // Also catches a not-a-number interval.
  if (!(left >= MIN_PAUSE_S)) return MIN_PAUSE_S;
  return left;
}

void collector_loop(SharedHandle shared, IngestFn ingest) {
  for (;;) {
    double started = mono_now();
    // A tick that failed half-way (memory ran out in the ingest, say) has
    // published nothing; the state it leaves is used as it is, and the
    // next tick starts over from a new sample, whether or not its event
    // found the memory to be recorded.
    (void)run_cycle([&] { (void)collector_tick(*shared, ingest); },
                    [&](const std::string& escaped) {
                      if (shared->events) push_event(*shared->events, "error", "system", COLLECTOR_ERROR + escaped);
                    });
    rest(collector_pause(shared->interval, mono_now() - started));
  }
}

std::expected<void, std::string> spawn_collector(SharedHandle shared, IngestFn ingest) {
  return spawn_detached("collector", [shared = std::move(shared), ingest]() mutable {
    collector_loop(std::move(shared), ingest);
  });
}

}  // namespace corvane
