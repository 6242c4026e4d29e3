// The follower of iw's event stream: one long-running "iw event" child whose
// scan-finished lines become IwEvent records in a small shared queue, which
// the system source empties once per sample. Nothing here reports an error:
// a child that cannot start or that ends is simply started again later.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sample.h"

namespace corvane {

// Shared by the system source and the follower thread. The mutex is held
// only for one append with its trimming, or for handing the whole list over.
class IwEventQueue {
 public:
  static constexpr size_t CAPACITY = 64;

  // Appends, then drops the oldest events beyond CAPACITY.
  void push(IwEvent event);
  // Every queued event, oldest first; the queue is left empty.
  std::vector<IwEvent> take_all();

 private:
  std::mutex mu_;
  std::vector<IwEvent> events_;  // guarded by mu_; oldest first
};

using IwEventQueueHandle = std::shared_ptr<IwEventQueue>;

// Pause between the end (or failed start) of one child and the next start.
inline constexpr std::chrono::milliseconds IW_EVENT_RESTART_DELAY{10000};

// The body of the follower thread: "iw event" over and over, forever.
[[noreturn]] void follow_iw_events(std::string iw, IwEventQueueHandle queue);

// The same loop with its pause as a parameter, ending once `stop` holds
// (checked between children and during the pause, never while a child's
// output is read). For tests.
void follow_iw_events_until(const std::string& iw, const IwEventQueueHandle& queue,
                            std::chrono::milliseconds restart_delay, const std::function<bool()>& stop);

// Runs one child to the end of its output, queueing its scan-finished
// lines, then ends its process group. The child gets SIGTERM from the
// kernel should the calling thread end first. False when the child could
// not be started.
bool follow_one_child(const std::string& iw, IwEventQueue& queue);

}  // namespace corvane
