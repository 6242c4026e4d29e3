// The kernel log follower: turns /dev/kmsg lines about DFS, firmware and
// the Wi-Fi stack into events. It only appends to the event log; it never
// takes the state mutex.
#pragma once

#include <expected>
#include <string>

#include "events.h"

namespace corvane {

// Starts the detached "kmsg" thread. The error is the system's reason when
// the thread cannot be created.
std::expected<void, std::string> spawn_kmsg(EventLogHandle events);

}  // namespace corvane
