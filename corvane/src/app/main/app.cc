#include "app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "collector.h"
#include "command_spawn.h"
#include "control_setup.h"
#include "demo.h"
#include "events.h"
#include "guard.h"
#include "kmsg.h"
#include "model.h"
#include "named_thread.h"
#include "process_settings.h"
#include "saver.h"
#include "server.h"
#include "sources.h"
#include "stop.h"
#include "summary.h"
#include "util.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define CORVANE_LEAK_CHECK 1
#else
#define CORVANE_LEAK_CHECK 0
#endif

namespace corvane {

namespace {

constexpr int STATUS_START_ERROR = 2;
constexpr int STATUS_RUNTIME_ERROR = 1;

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "corvane: %s\n", message.c_str());
  return status;
}

// Set at start when descriptor 1 was closed: it then holds the null
// device, where every write would seem to succeed.
bool STDOUT_CLOSED_AT_START = false;

// Writes to standard output and flushes; a reader that went away must not
// turn a lost summary into a success, nor must a standard output that was
// never there.
int write_stdout(std::string_view text) {
  int err = EBADF;
  if (!STDOUT_CLOSED_AT_START) {
    errno = 0;
    bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    ok = std::fflush(stdout) == 0 && ok;
    if (ok) return 0;
    err = errno;
  }
  return fail(STATUS_RUNTIME_ERROR, "cannot write to standard output: " + os_error_text(err));
}

std::unique_ptr<Source> make_source(const Config& cfg, const HostapdSettings& hostapd) {
  if (cfg.demo) return demo_source_new();
  return system_source_new(SystemSourceSettings{cfg.iw, cfg.debugfs, cfg.any_driver, cfg.netlink, hostapd});
}

// The stop signal last received, for the stopper to end the process with.
std::atomic<int> STOP_SIGNAL{0};
// Set once the stopper runs: from then on a stop signal ends the process
// by that signal, through the stopper alone.
std::atomic<bool> STOPPER_RUNS{false};

// Whether the stopper is ending the process; the caller must then leave
// the end to it.
bool stopper_ends_process() {
  return STOPPER_RUNS.load(std::memory_order_acquire) && STOP_SIGNAL.load(std::memory_order_acquire) != 0;
}

// For a thread that must not end the process itself while the stopper
// does.
[[noreturn]] void wait_for_stopper() {
  for (;;) ::pause();
}

int run_once(const Config& cfg, Shared& shared) {
  (void)collector_tick(shared);
  double pause = std::min(cfg.interval, 2.0);
  std::this_thread::sleep_for(std::chrono::duration<double>(pause));
  Snapshot snap = collector_tick(shared);
  // A poll that a stop signal cut short is no summary: a script would read
  // an empty access point as a success.
  if (stopper_ends_process()) wait_for_stopper();
  std::string out = cfg.json ? render_snapshot_indented(snap) + "\n" : summary_text(snap);
  return write_stdout(out);
}

// How long children get to end after the polite signal at exit.
constexpr std::chrono::milliseconds CHILD_GRACE{1000};
// How often the stopper looks for a stop signal when its pipe fails it.
constexpr std::chrono::milliseconds STOP_LOOK_STEP{100};

// Set once the "history-saver" thread runs: from then on the process ends
// after its last save, whatever ends it.
std::atomic<bool> SAVER_RUNS{false};
thread_local bool ON_SAVER_THREAD = false;
// The status the daemon ends with after the last save when a thread that
// could not go on (or the listener) ended it; 0 while none has. The first
// one stays.
std::atomic<int> END_STATUS{0};
// How long the last save may take when a failure ends the daemon: a save
// that hangs (a disk that stopped answering) must not keep a daemon that
// cannot serve from ending. A full history file is written well within it.
constexpr std::chrono::seconds LAST_SAVE_LIMIT{20};

// Hands the end of the process with `status` to the saver, as a stop
// signal does, and waits for it. Returns where there is no saver to ask
// (or this is the saver), and once LAST_SAVE_LIMIT has passed without
// the end: the caller then ends the process at once.
void end_through_saver(int status) noexcept {
  if (!SAVER_RUNS.load(std::memory_order_acquire) || ON_SAVER_THREAD) return;
  int none = 0;
  (void)END_STATUS.compare_exchange_strong(none, status, std::memory_order_acq_rel);
  STOP_REQUESTED.store(true, std::memory_order_release);
  std::this_thread::sleep_for(LAST_SAVE_LIMIT);
}

// The write end of the stopper's pipe, -1 while there is none.
std::atomic<int> STOP_WAKE_FD{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // Restarted system calls keep the listener and the collector unaware of
  // the signal; only the saver acts on it.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Without a history file nothing is saved at a stop signal, and the signal
// ends the daemon as its default action does; only the children are ended
// first. The thread waits on a pipe that the handler writes to.
[[noreturn]] void stop_without_saving(int wake) {
  // The handler records the signal before it writes, so a byte without one
  // is no stop: nothing else may end the process from here. A pipe that
  // cannot be read leaves the signal to be looked for now and then.
  while (STOP_SIGNAL.load(std::memory_order_acquire) == 0) {
    char byte;
    const ssize_t n = ::read(wake, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) std::this_thread::sleep_for(STOP_LOOK_STEP);
  }
  end_child_groups(CHILD_GRACE);
  const int sig = STOP_SIGNAL.load(std::memory_order_acquire);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  // Not reached: the default action of both stop signals ends the process.
  std::fflush(nullptr);
  _exit(128 + sig);
}

// The handlers and the "stopper" thread, or neither: without the thread
// the default actions stay, and the children are left to end by
// themselves.
void start_stopper() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The handler must never block on a full pipe; one byte is all it says.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  auto stopper = spawn_detached("stopper", [wake = fds[0]] { stop_without_saving(wake); });
  if (!stopper) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  STOP_WAKE_FD.store(fds[1], std::memory_order_release);
  STOPPER_RUNS.store(true, std::memory_order_release);
  install_stop_handlers();
}

}  // namespace

void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The ones below are open, so the lowest free number is this one.
    // Without a null device (an empty /dev) the root directory holds the
    // place: reading or writing it fails, as on a closed descriptor.
    if (::open("/dev/null", O_RDWR) < 0) (void)::open("/", O_RDONLY | O_DIRECTORY);
    if (fd == 1) STDOUT_CLOSED_AT_START = true;
  }
}

void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

void default_sigchld() { signal(SIGCHLD, SIG_DFL); }

void end_process(int status) {
  // Whatever ends the run after a stop signal, the signal ends the process.
  if (stopper_ends_process()) wait_for_stopper();
  // Whatever ends it once the saver runs, the last save comes first.
  end_through_saver(status);
  // The saver's end after a stop is not a clean one when a thread failed
  // meanwhile.
  if (status == 0) status = END_STATUS.load(std::memory_order_acquire);
  // Detached threads (collector, saver, followers) may still be running:
  // no static destructors or atexit handlers may race them.
  std::fflush(nullptr);
  // No program the daemon started outlives it.
  end_child_groups(CHILD_GRACE);
#if CORVANE_LEAK_CHECK
  // _exit skips the leak checker's own run at exit; a sanitizer build runs
  // it here, and a leak ends the process with the checker's status.
  __lsan_do_leak_check();
#endif
  _exit(status);
}

void on_stop_signal(int signo) {
  const int saved_errno = errno;
  STOP_SIGNAL.store(signo, std::memory_order_release);
  STOP_REQUESTED.store(true, std::memory_order_release);
  if (const int wake = STOP_WAKE_FD.load(std::memory_order_acquire); wake >= 0) {
    const char byte = 1;
    (void)!::write(wake, &byte, 1);
  }
  errno = saved_errno;
}

std::expected<std::string, std::string> take_control_token(const Config& cfg) {
  std::expected<std::string, std::string> token = std::string();
  if (cfg.allow_control) token = load_control_token(cfg.control_token_file, process_env());
  unsetenv("CORVANE_TOKEN");
  return token;
}

int app_main(int argc, char** argv) {
  // A thread that ends the process leaves the last save of the history
  // behind and takes its children along, as a stop signal does.
  set_fatal_last_step([]() noexcept {
    end_through_saver(STATUS_THREAD_FAILED);
    (void)escaped_from([] { end_child_groups(CHILD_GRACE); });
  });
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto parsed = parse_config(args, process_env());
  if (!parsed) return fail(STATUS_START_ERROR, parsed.error());
  if (parsed->action == StartAction::help) return write_stdout(usage_text());
  if (parsed->action == StartAction::version) return write_stdout(VERSION_TEXT);
  const Config& cfg = parsed->config;

  HostapdSettings hostapd = hostapd_settings(cfg);
  std::unique_ptr<Source> source = make_source(cfg, hostapd);
  EventLogHandle events = event_log_new();

  auto token = take_control_token(cfg);
  if (!token) return fail(STATUS_START_ERROR, token.error());
  ControlHandle control = control_context_new(cfg, hostapd, std::move(*token), events);

  if (cfg.kmsg && !cfg.demo && !cfg.once) {
    // Without the follower the daemon only misses kernel events.
    (void)spawn_kmsg(events);
  }

  SharedHandle shared = shared_state_new(std::move(source), std::move(control), events, cfg.interval);

  if (cfg.once) {
    // A one-shot run stopped by a signal still ends as the signal says,
    // its children first.
    start_stopper();
    return run_once(cfg, *shared);
  }

  // Held until the process ends. Without it (another daemon has the file)
  // the daemon runs as if no history file was given.
  std::optional<HistoryFileLock> history_lock;
  if (cfg.history_file) history_lock = take_history_file(*cfg.history_file, *shared, *events);
  if (history_lock) {
    const std::string& path = *cfg.history_file;
    install_stop_handlers();
    // A stop request ends the process here, after the saver's last save,
    // whether or not that save succeeded.
    // The saver's arguments are moved in, not copied: its thread has no
    // guard around an allocation before its loop.
    auto saver = spawn_detached("history-saver", [path, shared, events, save_s = cfg.history_save]() mutable {
      ON_SAVER_THREAD = true;
      history_saver_loop(std::move(path), std::move(shared), std::move(events), save_s);
      end_process(0);
    });
    if (!saver) return fail(STATUS_RUNTIME_ERROR, "spawn history saver: " + saver.error());
    SAVER_RUNS.store(true, std::memory_order_release);
  } else {
    start_stopper();
  }

  if (auto collector = spawn_collector(shared); !collector) {
    return fail(STATUS_RUNTIME_ERROR, "spawn collector: " + collector.error());
  }

  raise_descriptor_limit(SERVE_DESCRIPTORS);
  keep_answer_memory();
  // serve returns only with an error: the listener could not be set up,
  // or accepting connections failed for good.
  auto served = serve(shared, events, cfg.bind, cfg.port, cfg.unix_path, cfg.demo);
  if (!served) return fail(STATUS_RUNTIME_ERROR, served.error());
  return 0;
}

}  // namespace corvane
