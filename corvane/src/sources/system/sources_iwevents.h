// The follower of iw's event stream: one long-running "iw event" child whose
// scan-finished lines become IwEvent records in a small shared queue, which
// the system source empties once per sample. A child that cannot start or
// that ends is simply started again later; what the follower had to throw
// away (an over-long line) it says in a notice, which the system source
// hands on as a sample error; a cycle that failed in the follower's own code
// is a failure, which the daemon logs as an error event.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sample.h"

namespace corvane {

// What the follower queued since the last hand-over.
struct IwEventBatch {
  std::vector<IwEvent> events;     // oldest first
  std::vector<std::string> notices;  // in the order they were given
  std::vector<std::string> failures;  // likewise
};

// Shared by the system source and the follower thread. The mutex is held
// only for one append with its trimming, or for handing everything over.
class IwEventQueue {
 public:
  static constexpr size_t CAPACITY = 64;
  static constexpr size_t NOTICE_CAPACITY = 8;

  // Appends, then drops the oldest events beyond CAPACITY.
  void push(IwEvent event);
  // Queues a message for the next sample's error list. A text that is
  // already waiting is not queued twice, and once NOTICE_CAPACITY texts
  // wait, further ones are dropped: the first ones name the trouble.
  void notice(std::string text);
  // The same, for what escaped a cycle of the follower.
  void failure(std::string text);
  // Everything queued; the queue is left empty.
  IwEventBatch take_all();

 private:
  std::mutex mu_;
  std::vector<IwEvent> events_;        // guarded by mu_; oldest first
  std::vector<std::string> notices_;  // guarded by mu_
  std::vector<std::string> failures_;  // guarded by mu_
};

using IwEventQueueHandle = std::shared_ptr<IwEventQueue>;

// Pause between the end (or failed start) of one child and the next start.
inline constexpr std::chrono::milliseconds IW_EVENT_RESTART_DELAY{10000};

// Longest line taken from the stream, line feed not counted. iw's lines are
// far shorter; a longer one is dropped with a notice, so that a stream
// without line feeds cannot grow the daemon.
inline constexpr size_t IW_EVENT_LINE_MAX = 64 * 1024;

// Runs one child to its end, queueing its scan-finished lines, then ends its
// process group and reaps it. The child's end is noticed even while
// something it started keeps its output open. The child gets SIGTERM from
// the kernel should the calling thread end first. False when the child
// could not be started.
bool follow_one_child(const std::string& iw, IwEventQueue& queue);

// How the follower loop runs; the defaults are the daemon's.
struct IwEventFollowerLoop {
  std::chrono::milliseconds restart_delay = IW_EVENT_RESTART_DELAY;
  // Ends the loop once it holds; asked before each child and during the
  // pause, never while a child's output is read. Empty: never.
  std::function<bool()> stop;
  // One cycle of the loop.
  std::function<bool(const std::string&, IwEventQueue&)> run_child = follow_one_child;
};

// The body of the follower thread: "iw event" over and over, with a pause
// after each child. What escapes a cycle becomes a failure, and the loop
// goes on.
void follow_iw_events(std::string iw, IwEventQueueHandle queue, IwEventFollowerLoop loop = {});

}  // namespace corvane
