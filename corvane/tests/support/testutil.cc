/*
 * Runs programs under test as child processes and gathers their output, exit status and ending
 * signal. Either one call feeds and drains pipes until the child ends, or the child runs in the
 * background with its output in files of a temporary directory. Both ways build arguments and
 * environment before fork, and in the child place the descriptors, clear the signal mask and reset
 * the signal actions before exec. Each child leads its own process group, so a kill also reaches
 * what it started there. The waits share one polling helper, and set-up failures are mostly
 * recorded as test failures while a fallback value is returned.
 */
#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

extern char** environ;

namespace corvane::testing {

namespace {

// Children start with every signal at its default action, whatever the test
// runner ignores (a shell starting a background job ignores SIGINT and
// SIGQUIT, for example): the tests reason about default actions.
// Async-signal-safe, so it may run between fork and exec.
// Then ignores those the options ask for, as a parent that ignores them
// passes them on through exec.
void reset_signal_dispositions(const RunOptions& opts) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    signal(sig, SIG_DFL);
  }
  // Has to come after the loop, which would otherwise put these back to their default action.
  for (int sig : opts.ignored_signals) signal(sig, SIG_IGN);
}

// The child's standard descriptors once they are in place: those the
// options ask for closed go. Async-signal-safe, like the above.
void close_standard_descriptors(const RunOptions& opts) {
  // Runs after the dup2 calls; closed any earlier, the descriptors would be opened again by them.
  for (int fd : opts.closed_descriptors) close(fd);
}


// Steady clock, so a change of the system time cannot stretch or cut a limit. Just the difference
// of two values means anything.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// An argv or envp array together with the strings it points into. Call finish() once, when strs is
// complete: a later push_back may move the strings and leave ptrs dangling. Moving the object
// keeps the pointers good, since a moved vector hands over its buffer; copying it does not.
struct ChildArgs {
  std::vector<std::string> strs;
  std::vector<char*> ptrs;
  void finish() {
    for (auto& x : strs) ptrs.push_back(x.data());
    ptrs.push_back(nullptr);
  }
};

// Drops an inherited variable that is unset or given anew, then appends the given ones, so a
// replaced name does not appear twice. With PATH=/bin inherited and PATH set to /x in opts.env,
// the child sees just PATH=/x. A name in both lists ends up set.
ChildArgs child_env(const RunOptions& opts) {
  ChildArgs e;
  for (char** p = environ; *p; ++p) {
    std::string_view kv(*p);
    std::string_view name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : opts.unset_env) drop = drop || name == u;
    for (const auto& [k, v] : opts.env) drop = drop || name == k;
    if (!drop) e.strs.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) e.strs.push_back(k + "=" + v);
  e.finish();
  return e;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated
  // buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string& name, const std::string& content, int mode) const {
  std::string p = file(name);
  {
    // The inner block closes the file before it is returned: the content is flushed, and a script
    // can be run, which Linux refuses while a file is open for writing.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // Sets the mode outright, because the mode of a newly created file is cut by the umask.
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

// Reads to the end instead of asking for the size, which /proc files report as 0. An empty file
// gives an empty string, not nullopt.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

#ifndef CORVANE_TEST_EMULATOR
#define CORVANE_TEST_EMULATOR ""
#endif

// "/opt/emu -a" gives {"/opt/emu", "-a", path}. A TEST_EMULATOR that is set but blank still
// overrides the build's emulator and gives the path alone.
std::vector<std::string> target_command(const std::string& path) {
  std::vector<std::string> cmd;
  const char* emu = std::getenv("TEST_EMULATOR");
  // Split at blanks by hand: stream extraction needs a locale, which some
  // C library builds of these tests do not have.
  std::string_view words = emu != nullptr ? emu : CORVANE_TEST_EMULATOR;
  while (!words.empty()) {
    const size_t start = words.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    words.remove_prefix(start);
    // The last word has no blank after it, so the search returns npos; min turns that into the
    // rest of the string.
    const size_t end = std::min(words.find_first_of(" \t"), words.size());
    cmd.emplace_back(words.substr(0, end));
    words.remove_prefix(end);
  }
  cmd.push_back(path);
  return cmd;
}

bool emulated() { return target_command("").size() > 1; }

bool allocations_can_fail() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return !emulated();
#endif
}

std::vector<std::pair<std::string, std::string>> preload_env(const std::string& library,
                                                             std::vector<std::pair<std::string, std::string>> env) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("LD_PRELOAD", library);
  // Keeps the inherited options and adds one, as in "a=1:verify_asan_link_order=0", since an entry
  // here replaces the inherited variable. The added option stops AddressSanitizer from refusing to
  // start when another library is loaded before its runtime.
  env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
  return env;
}

// Searches the process's memory map for the name. A process that is gone has no readable map and
// counts as not preloaded.
bool preloaded(int pid, std::string_view name) {
  if (emulated()) return false;
  auto maps = read_file("/proc/" + std::to_string(pid) + "/maps");
  return maps && maps->find(name) != std::string::npos;
}

// One loop reaps the child, applies the time limit and the signal, and moves data through the
// pipes, so neither side can block the other for good. When set-up fails, the result keeps its
// defaults, with status -1.
RunResult run_program(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts) {
  // A child that dies before reading its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);

  RunResult res;
  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  ChildArgs env = child_env(opts);
  ChildArgs argv;
  argv.strs = target_command(path);
  argv.strs.insert(argv.strs.end(), args.begin(), args.end());
  argv.finish();

  int out_p[2], err_p[2], in_p[2];
  // Close-on-exec removes the original pipe ends from the child, while the copies made by dup2
  // stay open. Without it the child would hold the write end of its own standard input and never
  // see its end.
  if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0 || pipe2(in_p, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return res;
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  double start = now_s();
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return res;
  }
  if (pid == 0) {
    // A group of its own lets kill(-pid) reach the child's descendants without touching the test
    // runner.
    setpgid(0, 0);
    dup2(opts.stdin_text ? in_p[0] : devnull, 0);
    dup2(out_p[1], 1);
    dup2(err_p[1], 2);
    close_standard_descriptors(opts);
    // The signal mask survives exec, so a signal blocked in the test runner would stay blocked in
    // the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    reset_signal_dispositions(opts);
    execve(argv.ptrs[0], argv.ptrs.data(), env.ptrs.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process. 127 is the
    // shell's status for a command that was not found.
    _exit(127);
  }
  // The parent's copies of the write ends must go, or reading would never reach the end of the
  // output.
  close(out_p[1]);
  close(err_p[1]);
  close(in_p[0]);
  close(devnull);
  int in_fd = in_p[1];
  if (!opts.stdin_text) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a long input could hang here while the child hangs on a full output pipe
    // that nobody drains.
    set_nonblocking(in_fd);
  }
  set_nonblocking(out_p[0]);
  set_nonblocking(err_p[0]);
  int out_fd = out_p[0], err_fd = err_p[0];
  size_t in_off = 0;
  bool reaped = false, signalled = false;
  double reaped_at = 0;
  int wstatus = 0;

  for (;;) {
    double t = now_s() - start;
    if (!reaped) {
      pid_t r = waitpid(pid, &wstatus, WNOHANG);
      if (r == pid) {
        reaped = true;
        reaped_at = t;
      }
    }
    // Output pipes may be held open by grandchildren; give them a moment
    // after the child ends, then stop reading.
    if (reaped && ((out_fd < 0 && err_fd < 0) || t - reaped_at > 2.0)) break;
    if (!reaped && t > opts.time_limit_s) {
      res.timed_out = true;
      // The group may not exist yet if the child has not reached setpgid, hence the second kill by
      // pid. The loop then goes on to collect output already written, for up to 2 s.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      reaped = true;
      reaped_at = t;
      continue;
    }
    // Sent once, to the child alone and not its group, and not after the reap, when the pid may
    // belong to another process.
    if (!reaped && opts.signal != 0 && !signalled && t >= opts.signal_after_s) {
      kill(pid, opts.signal);
      signalled = true;
    }

    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Wakes after at most 20 ms even without data, so that the child's end, the time limit and the
    // signal are noticed.
    poll(fds, static_cast<nfds_t>(n), 20);
    for (int i = 0; i < n; ++i) {
      int fd = fds[i].fd;
      if (fd == in_fd) {
        if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) {
          const std::string& s = *opts.stdin_text;
          // An empty input writes nothing and is closed at once, so the child reads end of file.
          ssize_t w = in_off < s.size() ? write(in_fd, s.data() + in_off, s.size() - in_off) : 0;
          if (w > 0) in_off += static_cast<size_t>(w);
          // EAGAIN means the pipe is full and the rest goes later. Another error, such as EPIPE
          // from a child that closed its input, gives up the rest.
          if (in_off >= s.size() || (w < 0 && errno != EAGAIN)) {
            close(in_fd);
            in_fd = -1;
          }
        }
        continue;
      }
      // A pipe whose writers are gone may report POLLHUP alone; read then returns 0 and the
      // descriptor is closed below.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t r = read(fd, buf, sizeof buf);
      std::string& dst = fd == out_fd ? res.out : res.err;
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  if (in_fd >= 0) close(in_fd);
  res.elapsed_s = now_s() - start;
  // A child killed at the limit normally has term_signal SIGKILL and keeps status -1.
  if (WIFEXITED(wstatus)) res.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) res.term_signal = WTERMSIG(wstatus);
  return res;
}

// Of the options, env, unset_env, ignored_signals and closed_descriptors apply here. The input
// text, the time limit and the timed signal do not; use send_signal() and wait() instead.
RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& args,
                               const RunOptions& opts) {
  ChildArgs env = child_env(opts);
  ChildArgs argv;
  argv.strs = target_command(path);
  argv.strs.insert(argv.strs.end(), args.begin(), args.end());
  argv.finish();
  std::string out_path = dir_.file("stdout"), err_path = dir_.file("stderr");
  int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_ = now_s();
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    close_standard_descriptors(opts);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    reset_signal_dispositions(opts);
    execve(argv.ptrs[0], argv.ptrs.data(), env.ptrs.data());
    _exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork failed";
  close(out_fd);
  close(err_fd);
  close(in_fd);
}

RunningProgram::~RunningProgram() {
  // Runs before dir_ is destroyed, so the program is gone before its output files are. A reaped
  // pid is left alone, as it may have been reused.
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &wstatus_, 0);
  }
}

std::string RunningProgram::out() const { return read_file(dir_.file("stdout")).value_or(""); }
std::string RunningProgram::err() const { return read_file(dir_.file("stderr")).value_or(""); }

bool RunningProgram::exited() {
  // waitpid yields the status once, so it is kept in wstatus_ for wait(), and later calls just
  // return true. The pid check matters because waitpid(-1) would reap some other child.
  if (!reaped_ && pid_ > 0 && waitpid(pid_, &wstatus_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

void RunningProgram::send_signal(int signo) const {
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

bool RunningProgram::wait_until(const std::function<bool()>& pred, double timeout_s) {
  double end = now_s() + timeout_s;
  for (;;) {
    // Tested before the clock, so the condition is checked at least once, even with a timeout of
    // 0.
    if (pred()) return true;
    if (now_s() > end) return false;
    usleep(20000);
  }
}

RunResult RunningProgram::wait(double timeout_s) {
  RunResult r;
  if (!wait_until([this] { return exited(); }, timeout_s)) {
    r.timed_out = true;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &wstatus_, 0);
    reaped_ = true;
  }
  // Counts up to this call, which may be later than the program's end if exited() saw that
  // earlier.
  r.elapsed_s = now_s() - start_;
  r.out = out();
  r.err = err();
  if (WIFEXITED(wstatus_)) r.status = WEXITSTATUS(wstatus_);
  if (WIFSIGNALED(wstatus_)) r.term_signal = WTERMSIG(wstatus_);
  return r;
}

std::vector<std::string> RunningProgram::thread_names() const {
  std::vector<std::string> names;
  std::error_code ec;
  std::string task = "/proc/" + std::to_string(pid_) + "/task";
  // With the error code, a process that has ended gives an empty list. A thread that ends between
  // the listing and the read is skipped.
  for (const auto& e : std::filesystem::directory_iterator(task, ec)) {
    auto comm = read_file(e.path().string() + "/comm");
    if (!comm) continue;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    names.push_back(*comm);
  }
  return names;
}

std::vector<int> child_processes() {
  std::vector<int> out;
  // The kernel lists children under the thread that holds them, so the lists of all threads are
  // joined.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string text = read_file(task.path().string() + "/children").value_or("");
    for (const char* p = text.c_str(); *p != '\0';) {
      char* end = nullptr;
      long pid = std::strtol(p, &end, 10);
      // In "12 34 " the third strtol finds no digits after the last blank and leaves end at p,
      // which ends the list.
      if (end == p) break;
      out.push_back(static_cast<int>(pid));
      p = end;
    }
  }
  return out;
}

namespace {

void reap_ended() {
  // Takes the status of whichever child has ended, so a status still needed must be collected
  // first. Stops at 0 when the rest still run, or at -1 when there are none.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

// Orphaned descendants are then handed to this process instead of init. The setting belongs to the
// whole process, not to this object.
OrphanAdopter::OrphanAdopter() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

OrphanAdopter::~OrphanAdopter() {
  reap_ended();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

bool OrphanAdopter::none_left(double timeout_s) {
  return RunningProgram::wait_until(
      [] {
        // Reaping comes first because a child that has ended but is not reaped still counts in
        // child_processes().
        reap_ended();
        return child_processes().empty();
      },
      timeout_s);
}

void OrphanAdopter::kill_all() {
  // What a killed child had started comes to this process in turn.
  RunningProgram::wait_until(
      [] {
        reap_ended();
        auto left = child_processes();
        // The killed ones are reaped on a later pass, which also finds and kills any children they
        // left behind.
        for (int pid : left) ::kill(pid, SIGKILL);
        return left.empty();
      },
      10);
}

int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it was. Nothing holds the
  // port once the socket is closed, so start the server on it soon.
  a.sin_port = 0;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  if (port == 0) ADD_FAILURE() << "no free TCP port";
  return port;
}

std::string corvane_bin() {
  const char* p = std::getenv("CORVANE_BIN");
  if (p == nullptr || *p == '\0') {
    ADD_FAILURE() << "CORVANE_BIN is not set";
    // ADD_FAILURE does not end the test, so the caller gets a path that simply fails to start.
    return "/nonexistent/corvane";
  }
  return p;
}

std::string fakes_dir() {
  const char* p = std::getenv("CORVANE_FAKES");
  if (p != nullptr && *p != '\0') return p;
  // The build compiles this file by its absolute path; the fakes live in
  // the tests folder above it.
  std::string here = __FILE__;
  size_t slash = here.rfind('/');
  // A relative __FILE__ would depend on the working directory, so it is not used.
  // "/src/tests/support/testutil.cc" gives "/src/tests/support/../fakes".
  if (slash == std::string::npos || here[0] != '/') {
    ADD_FAILURE() << "CORVANE_FAKES is not set";
    return "/nonexistent";
  }
  return here.substr(0, slash) + "/../fakes";
}

}  // namespace corvane::testing
