// The HTTP listener and the routes of the JSON API, the page and the control
// endpoint.
#pragma once

#include "config.h"
#include "state.h"

namespace corvane {

// Listens on the configured TCP address or Unix socket and serves until the
// process ends. Prints its own start and error lines; returns the process
// exit status (1 when it cannot listen).
int serve(const Config& cfg, SharedHandle shared);

}  // namespace corvane
