// The ingest: folds one Sample into the State (rates, history, events and
// the analyses) and returns the new document with the tick's automatic
// actions. Runs under the state mutex; it never runs a command.
#pragma once

#include "sample.h"
#include "state.h"

namespace corvane {

IngestResult ingest_sample(const Shared& shared, State& state, Sample sample, double now);

}  // namespace corvane
