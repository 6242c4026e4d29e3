#include "sources_iwevents.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "command_spawn.h"
#include "guard.h"
#include "iwparse.h"
#include "tools.h"
#include "utf8.h"
#include "util.h"

namespace corvane {

void IwEventQueue::push(IwEvent event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
  if (events_.size() > CAPACITY) {
    events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(CAPACITY));
  }
}

void IwEventQueue::notice(std::string text) {
  std::lock_guard lock(mu_);
  if (notices_.size() >= NOTICE_CAPACITY) return;
  if (std::find(notices_.begin(), notices_.end(), text) != notices_.end()) return;
  notices_.push_back(std::move(text));
}

IwEventBatch IwEventQueue::take_all() {
  std::lock_guard lock(mu_);
  IwEventBatch out;
  out.events.swap(events_);
  out.notices.swap(notices_);
  return out;
}

namespace {

// Handles one line; false when the line ends the child (not valid UTF-8).
bool take_line(std::string_view line, IwEventQueue& queue) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!is_valid_utf8(line)) return false;
  auto scan = parse_scan_event(line);
  if (!scan) return true;
  queue.push(IwEvent{std::move(scan->iface), std::move(scan->freqs), wall_now()});
  return true;
}

void read_lines(int fd, IwEventQueue& queue) {
  constexpr size_t READ_BUFFER_BYTES = 8192;
  char buf[READ_BUFFER_BYTES];
  std::string pending;
  for (;;) {
    ssize_t n = ::read(fd, buf, READ_BUFFER_BYTES);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The last line may lack its line feed.
      if (n == 0 && !pending.empty()) (void)take_line(pending, queue);
      return;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (;;) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      bool go_on;
      if (pending.empty()) {
        go_on = take_line(chunk.substr(0, lf), queue);
      } else {
        pending.append(chunk.substr(0, lf));
        go_on = take_line(pending, queue);
        pending.clear();
      }
      if (!go_on) return;
      chunk.remove_prefix(lf + 1);
    }
  }
}

}  // namespace

bool follow_one_child(const std::string& iw, IwEventQueue& queue) {
  ToolCommand cmd = iw_event(iw);
  SpawnOptions options;
  options.capture_stderr = false;
  // The follower thread lives as long as the daemon, so this is the
  // daemon's death: no "iw event" outlives it.
  options.parent_death_signal = SIGTERM;
  auto child = spawn_child(cmd.program, cmd.args, options);
  if (!child) return false;
  read_lines(child->out.get(), queue);
  child->out.reset();
  kill_group(child->pid);
  (void)reap_child(child->pid);
  return true;
}

namespace {

// Sleeps for `delay`, or less once `stop` holds.
void wait_before_restart(std::chrono::milliseconds delay, const std::function<bool()>& stop) {
  if (!stop) {
    std::this_thread::sleep_for(delay);
    return;
  }
  constexpr auto STOP_CHECK_STEP = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + delay;
  for (auto now = std::chrono::steady_clock::now(); now < until && !stop(); now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(STOP_CHECK_STEP, until - now));
  }
}

}  // namespace

void follow_iw_events(std::string iw, IwEventQueueHandle queue, IwEventFollowerLoop loop) {
  while (!(loop.stop && loop.stop())) {
    if (auto escaped = escaped_from([&] { (void)loop.run_child(iw, *queue); })) {
      queue->notice("iw event follower failed: " + *escaped);
    }
    wait_before_restart(loop.restart_delay, loop.stop);
  }
}

}  // namespace corvane
