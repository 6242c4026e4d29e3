// The process-wide stop flag: set by the SIGTERM/SIGINT handler (or where a
// failure ends the daemon), read by the history saver. The handler may only
// store into it; nothing else is safe in a signal context.
#pragma once

#include <atomic>

namespace corvane {

static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag must be usable from a signal handler");

// Written with release ordering by the handler, and by a thread that ends
// the daemon for a failure (the last save then comes as at a stop); read
// with acquire ordering; never reset.
inline std::atomic<bool> STOP_REQUESTED{false};

}  // namespace corvane
