// Saving the history tiers to the history file and restoring them at start:
// the "history-saver" thread's schedule, the file's atomic replacement on
// disk, and the reporting of failed saves. The state is reached only through
// the state module's copy and merge functions, so no file work ever runs
// under the state mutex.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "events.h"
#include "history.h"
#include "state.h"

namespace corvane {

// The file's text for the current state. The state mutex is held only while
// the tiers are copied into `scratch`; converting and rendering happen after.
std::string export_history(Shared& shared, TierSnapshot& scratch);
std::string export_history(Shared& shared);

// Reads `text` and restores it into the shared state. Returns the number of
// series restored, or "bad history file: ..." / "history file version N not
// supported"; on an error nothing is restored.
std::expected<size_t, std::string> import_history(Shared& shared, std::string_view text);

// Writes `text` to a new "<path>.tmp" (whatever was at that name is removed
// first, and the file is created exclusively, never through a link),
// flushes it to the disk and renames it over `path`, so that `path` always
// holds a complete file. The error is the system error text of the step
// that failed.
std::expected<void, std::string> write_file_replacing(const std::string& path, std::string_view text);

// One save after another to the same path. A failed save is printed on
// standard error every time, and recorded as a warn/system event only when
// the save before it succeeded (or it is the first).
class HistorySaver {
 public:
  HistorySaver(std::string path, SharedHandle shared, EventLogHandle events);
  // Exports and writes the file; true when it was replaced. Takes the state
  // mutex (briefly) and then the event log's mutex, never both together.
  bool save();

 private:
  std::string path_;
  SharedHandle shared_;
  EventLogHandle events_;
  bool failed_before_ = false;
  TierSnapshot scratch_;
};

// Body of the "history-saver" thread: saves every `save_s` seconds of the
// monotonic clock and, within 0.5 s of a stop request (STOP_REQUESTED), once
// more, then returns whatever that save did. Ending the process is the
// caller's business.
void history_saver_loop(std::string path, SharedHandle shared, EventLogHandle events, double save_s);

}  // namespace corvane
