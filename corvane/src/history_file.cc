#include "history_file.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "stop.h"

namespace corvane {

std::expected<size_t, std::string> import_history(Shared&, std::string_view) {
  return std::unexpected(std::string("history file support is not built yet"));
}

void history_saver_loop(std::string path, SharedHandle shared, EventLogHandle events, double save_s) {
  // Periodic and final saves are not part of this build; the loop still
  // owns the shutdown so that SIGTERM/SIGINT end the process cleanly.
  (void)path;
  (void)shared;
  (void)events;
  (void)save_s;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (STOP_REQUESTED.load(std::memory_order_acquire)) {
      std::fflush(nullptr);
      _exit(0);
    }
  }
}

}  // namespace corvane
