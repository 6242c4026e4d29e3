#include "sources_iwevents.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "command_spawn.h"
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

std::vector<IwEvent> IwEventQueue::take_all() {
  std::lock_guard lock(mu_);
  std::vector<IwEvent> out;
  out.swap(events_);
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

void follow_iw_events_until(const std::string& iw, const IwEventQueueHandle& queue,
                            std::chrono::milliseconds restart_delay, const std::function<bool()>& stop) {
  constexpr auto STOP_CHECK_STEP = std::chrono::milliseconds(50);
  while (!stop()) {
    (void)follow_one_child(iw, *queue);
    auto until = std::chrono::steady_clock::now() + restart_delay;
    while (!stop() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(STOP_CHECK_STEP, until - std::chrono::steady_clock::now()));
    }
  }
}

void follow_iw_events(std::string iw, IwEventQueueHandle queue) {
  for (;;) {
    (void)follow_one_child(iw, *queue);
    std::this_thread::sleep_for(IW_EVENT_RESTART_DELAY);
  }
}

}  // namespace corvane
