#include "command_spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

extern char** environ;

namespace corvane {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The children started and not yet reaped. A pid in here cannot have been
// reused, so its process group is still the one the child leads (or gone).
struct ChildRegistry {
  std::mutex mu;
  std::vector<pid_t> pids;  // guarded by mu
  // Set by end_child_groups before it takes mu, so that a start asked for
  // meanwhile is refused at once instead of waiting out the grace; read
  // again under mu, where it decides.
  std::atomic<bool> closed{false};
};

// Never destroyed: detached threads may start or reap children while the
// process ends.
ChildRegistry& child_registry() {
  static ChildRegistry* registry = new ChildRegistry;
  return *registry;
}

void forget_child(pid_t pid) {
  ChildRegistry& r = child_registry();
  std::lock_guard lock(r.mu);
  std::erase(r.pids, pid);
}

// Moves a new descriptor above 0-2: with one of the standard descriptors
// closed in the daemon, a pipe could otherwise get its number and be
// overwritten by the child's own redirections.
Fd above_stdio(int fd) {
  if (fd < 0 || fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return Fd(moved);
}

// Both ends close-on-exec, so that a child started at the same time by
// another thread never holds them (it would hide our end of file).
std::expected<std::pair<Fd, Fd>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd r = above_stdio(fds[0]);
  Fd w = above_stdio(fds[1]);
  if (!r.open() || !w.open()) return std::unexpected(EMFILE);
  return std::pair{std::move(r), std::move(w)};
}

// Where exec looks for `program`, in order: the name itself when it holds a
// slash, else each directory of PATH (an empty entry is the working
// directory), with the C library's default search path when PATH is unset.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

// Whether the kernel closes a range of descriptors in one call (Linux 5.9);
// asked once, with a range that holds no descriptor.
bool kernel_closes_ranges() {
#if defined(SYS_close_range) && !defined(CORVANE_PORTABLE)
  static const bool yes = ::syscall(SYS_close_range, ~0U, ~0U, 0U) == 0;
  return yes;
#else
  return false;
#endif
}

// One past the highest descriptor open now, for a child that has to close
// them one by one. Every descriptor of the daemon is close-on-exec, so one
// that another thread opens after this look is no concern; the closing only
// guards against descriptors opened without that flag. Without /proc, the
// open-file limit serves, bounded so that it cannot cost a million closes.
unsigned open_descriptor_bound() {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    unsigned bound = 0;
    while (const dirent* e = ::readdir(dir)) {
      unsigned fd = 0;
      auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
      if (ec == std::errc() && *end == '\0') bound = std::max(bound, fd + 1);
    }
    ::closedir(dir);
    return bound;
  }
  constexpr rlim_t MAX_FD_BOUND = 65536;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > MAX_FD_BOUND) return MAX_FD_BOUND;
  return static_cast<unsigned>(rl.rlim_cur);
}

// Everything the child needs, prepared before it starts. The child shares
// the daemon's memory until exec (see start_child), so it only reads this,
// makes async-signal-safe calls and writes nothing but its own stack: it
// never allocates, locks or reads the environment.
struct ExecPlan {
  std::vector<std::string> paths;
  std::vector<char*> argv;
  char** envp = nullptr;
  int in = -1, out = -1, err = -1;
  int report = -1;  // the child writes its errno here when it cannot exec
  bool close_ranges = false;  // the kernel can close ranges; else one by one
  unsigned close_below = 0;   // one by one: every descriptor below this
  int death_signal = 0;
  pid_t parent = -1;
};

void close_range_in_child(const ExecPlan& p, unsigned from, unsigned to) {
  if (from > to) return;
#ifdef SYS_close_range
  if (p.close_ranges && ::syscall(SYS_close_range, from, to, 0U) == 0) return;
#endif
  for (unsigned fd = from; fd <= to && fd < p.close_below; ++fd) ::close(static_cast<int>(fd));
}

// Asks the kernel to send `sig` to this process when the thread that
// started it ends. A failure is not fatal: the child still runs, it just
// loses that guarantee.
void set_parent_death_signal(int sig) { (void)::prctl(PR_SET_PDEATHSIG, sig); }

[[noreturn]] void report_and_exit(int fd, int err) {
  ssize_t n;
  do {
    n = ::write(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] void exec_child(const ExecPlan& p) {
  // Every signal is blocked (see spawn_child). A handler of the daemon must
  // not run here, in its memory, once they are let through: each signal
  // with a handler goes back to the default action, and so does SIGPIPE,
  // which the daemon ignores. The mask is emptied just before exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &now) != 0) continue;
    if (sig == SIGPIPE || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN)) ::sigaction(sig, &dfl, nullptr);
  }

  if (::setpgid(0, 0) != 0) report_and_exit(p.report, errno);
  if (p.death_signal != 0) {
    set_parent_death_signal(p.death_signal);
    // The parent may have died before the request took effect.
    if (::getppid() != p.parent) ::_exit(127);
  }
  // All sources sit above 2 (see above_stdio), so no redirection clobbers
  // another; dup2 leaves the copies without close-on-exec.
  if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) report_and_exit(p.report, errno);
  const unsigned report = static_cast<unsigned>(p.report);
  close_range_in_child(p, 3, report - 1);
  close_range_in_child(p, report + 1, ~0U);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // The search rules of the C library's execvp, without its fallback to a
  // shell for files that are not programs.
  bool denied = false;
  int err = ENOENT;
  for (const std::string& path : p.paths) {
    ::execve(path.c_str(), p.argv.data(), p.envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      report_and_exit(p.report, err);
    }
  }
  report_and_exit(p.report, denied ? EACCES : err);
}

// vfork rather than fork: the child borrows the daemon's memory until exec
// instead of copying its page tables, and the daemon's pages stay writable
// without copy-on-write faults afterwards, so the cost of a start does not
// grow with the daemon's heap. Kept out of line and small, because the child
// runs on this frame until exec and never returns from it.
[[gnu::noinline]] pid_t start_child(const ExecPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan);
  return pid;
}

// Starts the child and records it in one step under the registry's lock:
// end_child_groups then either finds the child or no child is started,
// and the process never ends between the two. The lock is held only until
// the child has run its program (vfork returns then), and nothing the
// child does touches it. ECANCELED once the process is on its way out.
std::expected<pid_t, int> start_recorded_child(const ExecPlan& plan) {
  ChildRegistry& r = child_registry();
  if (r.closed.load(std::memory_order_acquire)) return std::unexpected(ECANCELED);
  std::lock_guard lock(r.mu);
  if (r.closed.load(std::memory_order_relaxed)) return std::unexpected(ECANCELED);
  // Room first: once the child runs, recording it must not fail.
  try {
    r.pids.reserve(r.pids.size() + 1);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  const pid_t pid = start_child(plan);
  if (pid < 0) return std::unexpected(errno);
  r.pids.push_back(pid);
  return pid;
}

}  // namespace

std::expected<Child, int> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                      const SpawnOptions& options) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  std::expected<std::pair<Fd, Fd>, int> err;
  if (options.capture_stderr) {
    err = make_pipe();
    if (!err) return std::unexpected(err.error());
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  Fd null_fd = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.open()) return std::unexpected(errno);

  ExecPlan plan;
  plan.paths = exec_candidates(program);
  plan.argv.reserve(args.size() + 2);
  plan.argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  plan.envp = environ;
  plan.in = null_fd.get();
  plan.out = out->second.get();
  plan.err = options.capture_stderr ? err->second.get() : null_fd.get();
  plan.report = report->second.get();
  plan.close_ranges = kernel_closes_ranges();
  if (!plan.close_ranges) plan.close_below = open_descriptor_bound();
  plan.death_signal = options.parent_death_signal;
  plan.parent = ::getpid();

  // No signal may reach a handler in the child while it shares our memory;
  // the child itself lets them through again just before exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const auto started = start_recorded_child(plan);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return std::unexpected(started.error());
  // The child has already run its program (or failed to) when vfork
  // returns, and it leads its group by then.
  const pid_t pid = *started;

  // Our copies of the child's ends go, so that end of file on the report
  // pipe means a successful exec and on the output pipes the child's end.
  report->second.reset();
  out->second.reset();
  if (options.capture_stderr) err->second.reset();
  null_fd.reset();

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->first.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    (void)reap_child(pid);
    return std::unexpected(child_errno);
  }

  if (options.nonblocking_reads) {
    for (Fd* fd : {&out->first, &err->first}) {
      if (fd->open()) (void)::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
  }

  Child child;
  child.pid = pid;
  child.out = std::move(out->first);
  if (options.capture_stderr) child.err = std::move(err->first);
  return child;
}

void kill_group(pid_t pid) { (void)::kill(-pid, SIGKILL); }

std::expected<bool, int> child_has_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

Fd open_pidfd(pid_t pid) {
#if defined(SYS_pidfd_open) && !defined(CORVANE_PORTABLE)
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

size_t pipe_capacity(int fd) {
  // The largest pipe buffer Linux gives without raising its limit.
  constexpr size_t LARGEST_PIPE_BYTES = 1 << 20;
  int size = fd >= 0 ? ::fcntl(fd, F_GETPIPE_SZ) : -1;
  return size > 0 ? static_cast<size_t>(size) : LARGEST_PIPE_BYTES;
}

void disown_child(pid_t pid) { forget_child(pid); }

void end_child_groups(std::chrono::milliseconds grace) {
  ChildRegistry& r = child_registry();
  r.closed.store(true, std::memory_order_release);
  std::lock_guard lock(r.mu);
  if (r.pids.empty()) return;
  for (pid_t pid : r.pids) (void)::kill(-pid, SIGTERM);
  constexpr auto STEP = std::chrono::milliseconds(10);
  const auto until = std::chrono::steady_clock::now() + grace;
  // A child that has ended stays a zombie, unreaped, until the lock is
  // released, so its pid still names its group.
  auto all_ended = [&r] {
    return std::all_of(r.pids.begin(), r.pids.end(), [](pid_t pid) {
      auto ended = child_has_ended(pid);
      return !ended || *ended;
    });
  };
  while (!all_ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(STEP);
  for (pid_t pid : r.pids) kill_group(pid);
}

int reap_child(pid_t pid, int* wait_status) {
  forget_child(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (wait_status != nullptr) *wait_status = status;
  return 0;
}

}  // namespace corvane
