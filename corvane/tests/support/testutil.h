// Helpers shared by the tests of every module: a temporary directory that
// cleans up after itself, running a program with a time limit and capturing
// what it prints, a free TCP port, and the path of the built corvane binary.
// Tests only; nothing here is linked into the program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes `content` to path()/name (replacing it) and returns the full path.
  std::string write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

// Reads a whole file; empty optional when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

struct RunOptions {
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the inherited environment.
  std::vector<std::string> unset_env;
  // Written to the child's standard input, which is then closed. Without it
  // standard input is /dev/null.
  std::optional<std::string> stdin_text;
  // After this many seconds the child gets SIGKILL and `timed_out` is set.
  double time_limit_s = 30.0;
  // Signal sent to the child after this many seconds (0: none); used to test
  // shutdown paths. The child keeps running until it ends or hits the limit.
  int signal = 0;
  double signal_after_s = 0.0;
  // Signals the child starts with ignored; every other one starts with its
  // default action.
  std::vector<int> ignored_signals;
  // Standard descriptors (0, 1, 2) the child starts with closed, as a
  // supervisor that closes them leaves a daemon; what it would have
  // written there is then not captured.
  std::vector<int> closed_descriptors;
};

struct RunResult {
  std::string out;
  std::string err;
  // Exit status when the child exited, else -1.
  int status = -1;
  // Signal number when the child was ended by a signal, else 0.
  int term_signal = 0;
  bool timed_out = false;
  double elapsed_s = 0.0;
};

// How to start a program built for the target: the program alone, or, where
// the tests run under an emulator, the emulator followed by the program. The
// emulator is the build's, or $TEST_EMULATOR when set (an absolute path and
// options, separated by blanks). It is named explicitly because an emulated
// process cannot exec a foreign program unless the host has registered the
// emulator for it, which containers often have not.
std::vector<std::string> target_command(const std::string& path);

// True when target programs run under an emulator (target_command() adds
// one): starting a child there copies the whole emulator, so tests that race
// children against a clock allow for it.
bool emulated();

// The environment that preloads the test library at `library` (a stand-in
// built with the tests) into a program, followed by `env`. The library
// comes before a sanitizer's runtime, which is fine for these stand-ins.
std::vector<std::pair<std::string, std::string>> preload_env(const std::string& library,
                                                             std::vector<std::pair<std::string, std::string>> env = {});

// Whether the allocation-failure stand-in (alloc_preload.c) can make a
// program's allocations fail: not under an emulator, where it would be
// preloaded into the emulator, nor in a sanitizer build, where it would
// take the place of the sanitizer's allocator. Tests that need it skip
// before they start the program where it cannot.
bool allocations_can_fail();

// True when a library whose path contains `name` is loaded into process
// `pid`. Never under an emulator, where a preload would reach the emulator
// rather than the program; nor in a program linked statically.
bool preloaded(int pid, std::string_view name);

// Runs the target program `path` with `args` (argv[0] is `path`), without a
// shell, through target_command().
RunResult run_program(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts = {});

// A program started in the background (daemon tests): standard output and
// error go to files, so nothing has to be read while it runs; standard input
// is /dev/null. The destructor kills (SIGKILL) and reaps it if still running.
// Started through target_command(), so pid() is the emulator's process
// where there is one.
class RunningProgram {
 public:
  RunningProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  int pid() const { return pid_; }
  // What the program has written so far.
  std::string out() const;
  std::string err() const;
  // True once the program has ended (it is then reaped).
  bool exited();
  void send_signal(int signo) const;
  // Polls `pred` every 20 ms until it holds or `timeout_s` passes.
  static bool wait_until(const std::function<bool()>& pred, double timeout_s);
  // Waits for the end; after `timeout_s` it is killed and `timed_out` set.
  RunResult wait(double timeout_s);
  // Names of the program's threads (/proc/PID/task/*/comm).
  std::vector<std::string> thread_names() const;

 private:
  TempDir dir_;
  int pid_ = -1;
  bool reaped_ = false;
  int wstatus_ = 0;
  double start_ = 0;
};

// The child processes of this process, running or not yet reaped.
std::vector<int> child_processes();

// Makes this process the adopter of every orphan below it while it lives,
// so that a test sees whatever its children started and left running.
// Reaps adopted processes; never reaps a child of the test's own before
// none_left is asked.
class OrphanAdopter {
 public:
  OrphanAdopter();
  ~OrphanAdopter();
  OrphanAdopter(const OrphanAdopter&) = delete;
  OrphanAdopter& operator=(const OrphanAdopter&) = delete;

  // Reaps children as they end; true once none is left (killed ones take
  // a moment to go), false if some still run after `timeout_s`.
  static bool none_left(double timeout_s = 10);
  // SIGKILL to every child left, then reaps them: the clean-up after a
  // test that found some.
  static void kill_all();
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// $CORVANE_BIN, the built corvane program; fails the test when unset.
std::string corvane_bin();
// $CORVANE_FAKES, the directory of fake iw / hostapd_cli scripts
// (corvane/tests/fakes beside this file when the variable is unset).
std::string fakes_dir();

}  // namespace corvane::testing
