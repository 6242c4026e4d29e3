#include "sources_iwevents.h"

#include <poll.h>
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

namespace {

void add_message(std::vector<std::string>& list, std::string text) {
  if (list.size() >= IwEventQueue::NOTICE_CAPACITY) return;
  if (std::find(list.begin(), list.end(), text) != list.end()) return;
  list.push_back(std::move(text));
}

}  // namespace

void IwEventQueue::notice(std::string text) {
  std::lock_guard lock(mu_);
  add_message(notices_, std::move(text));
}

void IwEventQueue::failure(std::string text) {
  std::lock_guard lock(mu_);
  add_message(failures_, std::move(text));
}

IwEventBatch IwEventQueue::take_all() {
  std::lock_guard lock(mu_);
  IwEventBatch out;
  out.events.swap(events_);
  out.notices.swap(notices_);
  out.failures.swap(failures_);
  return out;
}

namespace {

// Queues the event of a scan-finished line; other lines are not news.
void take_line(std::string_view line, IwEventQueue& queue) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string repaired;
  if (!is_valid_utf8(line)) {
    repaired = make_valid_utf8(line);
    line = repaired;
  }
  auto scan = parse_scan_event(line);
  if (!scan) return;
  queue.push(IwEvent{std::move(scan->iface), std::move(scan->freqs), wall_now()});
}

// Cuts the stream into lines. At most IW_EVENT_LINE_MAX bytes of a line are
// held; a longer line is dropped as a whole, with a notice.
class LineSplitter {
 public:
  explicit LineSplitter(IwEventQueue& queue) : queue_(queue) {}

  void feed(std::string_view chunk) {
    for (;;) {
      const size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      if (!dropping_ && part.size() > IW_EVENT_LINE_MAX - pending_.size()) {
        dropping_ = true;
        pending_.clear();
        queue_.notice("iw event: dropped a line longer than " + std::to_string(IW_EVENT_LINE_MAX) + " bytes");
      }
      if (lf == std::string_view::npos) {
        if (!dropping_) pending_.append(part);
        return;
      }
      if (!dropping_) {
        if (pending_.empty()) {
          take_line(part, queue_);
        } else {
          pending_.append(part);
          take_line(pending_, queue_);
        }
      }
      pending_.clear();
      dropping_ = false;
      chunk.remove_prefix(lf + 1);
    }
  }

  // The last line may lack its line feed.
  void finish() {
    if (!dropping_ && !pending_.empty()) take_line(pending_, queue_);
    pending_.clear();
    dropping_ = false;
  }

 private:
  IwEventQueue& queue_;
  std::string pending_;
  bool dropping_ = false;  // inside a line that is too long
};

// Without a pidfd the child's end is looked for this often.
constexpr int EXIT_CHECK_MS = 500;

// Reads the child's output until it closes, a read fails, or the child has
// ended. The child's end is what counts, not the end of the output, which
// something the child left running may hold open for as long as it likes:
// what the child wrote before it ended is read, then its group is ended.
void read_output(const Child& child, LineSplitter& lines) {
  constexpr size_t READ_BUFFER_BYTES = 8192;
  char buf[READ_BUFFER_BYTES];
  const int out = child.out.get();
  const Fd pidfd = open_pidfd(child.pid);
  for (;;) {
    pollfd fds[2] = {{out, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    if (::poll(fds, pidfd.open() ? 2 : 1, pidfd.open() ? -1 : EXIT_CHECK_MS) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n > 0) {
        lines.feed(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n == 0) {
        lines.finish();
        return;
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return;
      }
    }
    if (pidfd.open() && fds[1].revents == 0) continue;
    auto ended = child_has_ended(child.pid);
    if (!ended) return;
    if (!*ended) continue;
    kill_group(child.pid);
    for (size_t left = pipe_capacity(out); left > 0;) {
      const ssize_t n = ::read(out, buf, std::min(sizeof buf, left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines.feed(std::string_view(buf, static_cast<size_t>(n)));
      left -= static_cast<size_t>(n);
    }
    lines.finish();
    return;
  }
}

// Ends the child's process group and reaps the child on every way out of a
// cycle, an exception included.
class ChildEnder {
 public:
  explicit ChildEnder(pid_t pid) : pid_(pid) {}
  ChildEnder(const ChildEnder&) = delete;
  ChildEnder& operator=(const ChildEnder&) = delete;
  ~ChildEnder() {
    kill_group(pid_);
    (void)reap_child(pid_);
  }

 private:
  pid_t pid_;
};

}  // namespace

bool follow_one_child(const std::string& iw, IwEventQueue& queue) {
  ToolCommand cmd = iw_event(iw);
  SpawnOptions options;
  options.capture_stderr = false;
  options.nonblocking_reads = true;
  // The follower thread lives as long as the daemon, so this is the
  // daemon's death: no "iw event" outlives it.
  options.parent_death_signal = SIGTERM;
  auto child = spawn_child(cmd.program, cmd.args, options);
  if (!child) return false;
  const ChildEnder ender(child->pid);
  LineSplitter lines(queue);
  read_output(*child, lines);
  child->out.reset();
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
    (void)run_cycle([&] { (void)loop.run_child(iw, *queue); },
                    [&](const std::string& escaped) { queue->failure("iw event follower failed: " + escaped); });
    wait_before_restart(loop.restart_delay, loop.stop);
  }
}

}  // namespace corvane
