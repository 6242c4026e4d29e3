// The collector cycle: sample the source, ingest under the state mutex,
// publish the rendered document, then run the automatic actions with no
// lock held. The source mutex and the state mutex are never held together,
// and nothing that throws in a tick stops the collector.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "control_action.h"
#include "ingest.h"
#include "model.h"
#include "state.h"

namespace corvane {

inline constexpr const char* HOSTNAME_PATH = "/proc/sys/kernel/hostname";
inline constexpr const char* SOURCE_PANICKED = "collector error: source panicked";
// Before the text of whatever else escaped a tick, in its error event.
inline constexpr const char* COLLECTOR_ERROR = "collector error: ";
// The shortest rest between two ticks, seconds.
inline constexpr double MIN_PAUSE_S = 0.2;

// The host name from `path`, trimmed; "unknown" when it cannot be read.
std::string read_hostname(const std::string& path);

// Builds the block with the initial document ("waiting for first sample")
// already published. Asks the source is_demo once.
SharedHandle shared_state_new(std::unique_ptr<Source> source, ControlHandle control, EventLogHandle events,
                              double interval, const std::string& hostname_path = HOSTNAME_PATH);

// The ingest step of a tick: ingest_sample in the daemon; tests hand in
// one that fails.
using IngestFn = IngestResult (*)(const IngestContext& ctx, State& state, Sample sample, TickTime tick);

// One cycle; returns the tick's document. What escapes `ingest` leaves the
// tick, with the state mutex released and the last document still
// published.
Snapshot collector_tick(Shared& shared, IngestFn ingest = ingest_sample);

// Runs the tick's automatic actions in order (results ignored), then stamps
// the steering time of each steered station under the state mutex. Called
// by collector_tick with no lock held.
void run_auto_actions(Shared& shared, const std::vector<AutoAction>& actions,
                      const std::vector<std::string>& steered);

// Seconds to rest after a tick that took `elapsed`: what is left of the
// interval, at least MIN_PAUSE_S; infinite for an infinite interval.
double collector_pause(double interval, double elapsed);

// The body of the "collector" thread; never returns. Whatever escapes a
// tick becomes an error/system event "collector error: TEXT" where there
// is memory to record it, and the next tick follows after the usual pause
// in any case.
[[noreturn]] void collector_loop(SharedHandle shared, IngestFn ingest = ingest_sample);

// The ingest's view of the block: host name, demo flag, interval, control
// switches and event log.
IngestContext ingest_context(const Shared& shared);

// Starts the detached thread named "collector". The error is the system's
// reason when the thread cannot be created.
std::expected<void, std::string> spawn_collector(SharedHandle shared, IngestFn ingest = ingest_sample);

}  // namespace corvane
