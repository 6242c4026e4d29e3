#include "sources_iwevents.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "iwparse.h"
#include "tools.h"
#include "utf8.h"
#include "util.h"

namespace corvane {

void IwEventQueue::push(IwEvent event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
  if (events_.size() > kCapacity) {
    events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(kCapacity));
  }
}

std::vector<IwEvent> IwEventQueue::take_all() {
  std::lock_guard lock(mu_);
  std::vector<IwEvent> out;
  out.swap(events_);
  return out;
}

void set_parent_death_signal() { (void)::prctl(PR_SET_PDEATHSIG, SIGTERM); }

namespace {

// Starts "iw event" with stdin on the null device, stdout into a pipe and
// stderr discarded. Returns the child and the read end, or nothing.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

bool start_child(const std::string& iw, Child& child) {
  ToolCommand cmd = iw_event(iw);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The child starts with
    // an empty mask and the default SIGPIPE action (the daemon ignores it),
    // so the death signal and a vanished reader both end it.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    set_parent_death_signal();
    // The pipe ends may sit on 0-2 when the daemon runs with those closed:
    // move the write end out of the way before the redirections.
    int w = ::fcntl(fds[1], F_DUPFD, 3);
    int n = ::fcntl(null_fd, F_DUPFD, 3);
    if (w < 0 || n < 0 || ::dup2(n, 0) < 0 || ::dup2(w, 1) < 0 || ::dup2(n, 2) < 0) ::_exit(127);
    // Nothing of the daemon's (sockets, other pipes) stays open in the child.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(null_fd);
  if (pid < 0) {
    ::close(fds[0]);
    return false;
  }
  child.pid = pid;
  child.out = fds[0];
  return true;
}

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
  constexpr size_t kBuffer = 8192;
  char buf[kBuffer];
  std::string pending;
  for (;;) {
    ssize_t n = ::read(fd, buf, kBuffer);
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
  Child child;
  if (!start_child(iw, child)) return false;
  read_lines(child.out, queue);
  ::close(child.out);
  ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

void follow_iw_events_until(const std::string& iw, const IwEventQueueHandle& queue,
                            std::chrono::milliseconds restart_delay, const std::function<bool()>& stop) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  while (!stop()) {
    (void)follow_one_child(iw, *queue);
    auto until = std::chrono::steady_clock::now() + restart_delay;
    while (!stop() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kStep, until - std::chrono::steady_clock::now()));
    }
  }
}

void follow_iw_events(std::string iw, IwEventQueueHandle queue) {
  for (;;) {
    (void)follow_one_child(iw, *queue);
    std::this_thread::sleep_for(kIwEventRestartDelay);
  }
}

}  // namespace corvane
