// Saving the history tiers to the history file and restoring them at start:
// claiming the file (its lock, its restore, setting aside what cannot be
// restored), the "history-saver" thread's schedule, the file's atomic
// replacement on disk, and the reporting of failed saves. A file is never
// destroyed unread and nothing but a regular file is ever replaced. The
// state is reached only through the state module's copy and merge
// functions, so no file work ever runs under the state mutex.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "events.h"
#include "history.h"
#include "history_file.h"
#include "state.h"

namespace corvane {

// The file's text for the current state (what a save writes). The state
// mutex is held only while the tiers are copied; the text is written after.
std::string export_history(Shared& shared);

// What a restore kept: the series restored, and how many clients' series
// and open buckets were left out because the daemon keeps only
// MAX_CLIENT_HISTORY clients (the most recently recorded ones).
struct HistoryRestore {
  size_t series = 0;
  size_t clients_left_out = 0;
};

// Reads `text` and restores it into the shared state. The error is "bad
// history file: ..." or "history file version N not supported"; on an
// error nothing is restored. The file is read and the clients are bounded
// before the state mutex is taken.
std::expected<HistoryRestore, std::string> import_history(Shared& shared, std::string_view text);

// Writes `text` to a new "<path>.tmp" (whatever was at that name is removed
// first, and the file is created exclusively, never through a link),
// flushes it to the disk and renames it over `path`, so that `path` always
// holds a complete file. Only a regular file (or nothing) at `path` is
// replaced: anything else there, a symbolic link included, fails the write
// before anything is created; a write or rename that fails removes the
// temporary file. The error is the system error text of the step that
// failed, or "not a regular file".
std::expected<void, std::string> write_file_replacing(const std::string& path, std::string_view text);
// The same with the text written piece by piece by `produce` (which may
// restart the file), so that it need not be held whole; `produce` returns
// false when a write failed, and the error is that write's.
std::expected<void, std::string> write_file_replacing(const std::string& path,
                                                      const std::function<bool(HistoryFileSink&)>& produce);

// The file a history path stands for: the path itself, or the file its
// symbolic link leads to (through a chain of them). A link is followed only
// where both it and the directory holding it belong to this process's
// user or to root; a link anyone else could have placed would let them
// choose which file the daemon reads and replaces. The error says which
// link was not followed and why.
std::expected<std::string, std::string> history_target(const std::string& path);

// Renames the file at `path` to "<path>.bad-<unix time>" (with "-2", "-3",
// ... after it where that name is taken; no other file is ever replaced)
// and returns the new name, or the system error text.
std::expected<std::string, std::string> move_aside(const std::string& path, double now);

// An exclusive advisory lock on "<file>.lock" beside a history file,
// released when the lock is destroyed (or the process ends). The lock
// cannot be on the file itself: every save replaces it with a new one.
class HistoryFileLock {
 public:
  HistoryFileLock() = default;
  explicit HistoryFileLock(int fd) : fd_(fd) {}
  ~HistoryFileLock();
  HistoryFileLock(HistoryFileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  HistoryFileLock& operator=(HistoryFileLock&& o) noexcept;
  HistoryFileLock(const HistoryFileLock&) = delete;
  HistoryFileLock& operator=(const HistoryFileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class LockOutcome { locked, busy, failed };

struct HistoryFileLockResult {
  LockOutcome outcome = LockOutcome::failed;
  HistoryFileLock lock;   // held only when locked
  std::string lock_path;  // "<file>.lock"
  std::string error;      // the system error text when failed
};

// Takes the lock of history file `file` without waiting: busy when another
// process holds it.
HistoryFileLockResult lock_history_file(const std::string& file);

// Claims the history file at start-up and restores it: takes the lock of
// the file `path` stands for (where it is a regular file or missing), reads
// and imports it, and records the outcome as an event. A missing file is silent. A regular file that cannot be read
// or imported is moved aside (move_aside) before the first save could
// replace it, and the event names the copy. Nothing when another process
// holds the file's lock: that is printed on standard error and recorded as
// an event, and the daemon then runs without the file. Otherwise the lock,
// to be held while the daemon saves (it holds no descriptor when the lock
// could not be taken for another reason, which is recorded as an event).
std::optional<HistoryFileLock> take_history_file(const std::string& path, Shared& shared, EventLog& events);

// One save after another to the same path, written to the file
// history_target finds for it at each save, never longer than `max_bytes`
// (see write_history_file). A failed save is printed on standard error
// every time, and recorded as a warn/system event only when the save
// before it succeeded (or it is the first); likewise a save that had to
// leave series out is recorded only when the save before it did not.
class HistorySaver {
 public:
  HistorySaver(std::string path, SharedHandle shared, EventLogHandle events,
               size_t max_bytes = HISTORY_FILE_MAX_BYTES);
  // Copies the tiers and writes the file; true when it was replaced. Takes
  // the state mutex (briefly) and then the event log's mutex, never both
  // together. Besides the copy of the tiers, only a piece of the text is
  // held at a time. Nothing escapes it: a save that finds no memory is a
  // failed save, and a report of it that finds none is dropped.
  bool save();

 private:
  std::string path_;
  SharedHandle shared_;
  EventLogHandle events_;
  size_t max_bytes_;
  bool failed_before_ = false;
  bool left_out_before_ = false;
};

// Body of the "history-saver" thread: saves every `save_s` seconds of the
// monotonic clock and, within 0.5 s of a stop request (STOP_REQUESTED), once
// more, then returns whatever that save did. Ending the process is the
// caller's business.
void history_saver_loop(std::string path, SharedHandle shared, EventLogHandle events, double save_s);

}  // namespace corvane
