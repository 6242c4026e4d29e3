#include "kmsg.h"

#include "named_thread.h"

namespace corvane {

std::expected<void, std::string> spawn_kmsg(EventLogHandle events) {
  // Following /dev/kmsg is not part of this build: the thread exists and
  // ends at once, recording nothing.
  return spawn_detached_named("kmsg", [events = std::move(events)] { (void)events; });
}

}  // namespace corvane
