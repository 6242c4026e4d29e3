// The history file: restoring the history tiers from it at start, and the
// "history-saver" thread that writes it on a schedule and on a stop signal.
// Only the saver ends the process on a stop request; nothing else here exits.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "events.h"
#include "state.h"

namespace corvane {

// Restores the tiers held in `text` into the shared state; returns the
// number of series restored, or why the text was refused (the state then
// keeps its history).
std::expected<size_t, std::string> import_history(Shared& shared, std::string_view text);

// Body of the "history-saver" thread: looks at STOP_REQUESTED every 0.5 s;
// on a stop it saves the file and ends the process with status 0.
[[noreturn]] void history_saver_loop(std::string path, SharedHandle shared, EventLogHandle events, double save_s);

}  // namespace corvane
