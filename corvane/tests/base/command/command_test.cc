#include "command.h"
#include "command_spawn.h"

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string fakes() { return testing::fakes_dir(); }

std::string child() { return fakes() + "/model_child"; }

std::expected<std::string, std::string> run(std::vector<std::string> args,
                                            std::chrono::nanoseconds limit = 20s) {
  return run_command(child(), args, limit);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<int> children() { return testing::child_processes(); }

TEST(RunCommand, OutcomesOfProgramsThatExit) {
  const std::string cl = child() + " ";
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string text;
  } cases[] = {
      // Success returns standard output untrimmed; standard error is ignored.
      {{"out-and-err"}, true, "to stdout\n"},
      {{"silent"}, true, ""},
      // Output that is not UTF-8 is repaired: one U+FFFD for each maximal
      // invalid subsequence (two lone bytes, then a cut-short sequence).
      {{"bad-utf8"}, true, "ok\uFFFD\uFFFD \uFFFD!"},
      // A blank-only standard error falls back to the exit status.
      {{"blank-err"}, false, cl + "blank-err: exit status: 1"},
      {{"quiet-fail"}, false, cl + "quiet-fail: exit status: 3"},
      // Outer white space goes, the inner line break stays.
      {{"two-lines"}, false, cl + "two-lines: first line\nsecond line"},
      {{"bad-utf8-err"}, false, cl + "bad-utf8-err: \uFFFD broken"},
      {{"term-self"}, false, cl + "term-self: signal: 15 (SIGTERM)"},
      // Arguments arrive unchanged, one by one, with no shell in between.
      {{"args", "a b", "", "$HOME", "'q'", "*"}, true, "[a b]\n[]\n[$HOME]\n['q']\n[*]\n"},
      // Standard input is the null device, so reading it ends at once.
      {{"stdin"}, true, "stdin closed\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.args[0] << ": " << (r ? *r : r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.args[0];
  }
}

TEST(RunCommand, ExitStatusTexts) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGRTMIN + 2, nullptr},
  };
  for (const auto& c : cases) {
    if (c.text == nullptr) {
      EXPECT_EQ(exit_status_text(c.status), "signal: " + std::to_string(c.status));
    } else {
      EXPECT_EQ(exit_status_text(c.status), c.text);
    }
  }
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
// Where the C library cannot name signals the runner uses a table of its
// own; built with the portable fallbacks, this holds the table to glibc.
TEST(RunCommand, SignalNamesAreTheCLibrarys) {
  for (int sig = 0; sig <= 65; ++sig) {
    const char* name = sigabbrev_np(sig);
    EXPECT_EQ(signal_abbrev(sig), name != nullptr ? name : "") << sig;
  }
}
#endif

TEST(RunCommand, StartFailuresCarryTheSystemError) {
  testing::TempDir dir;
  auto missing = run_command(dir.file("nope"), {}, 5s);
  ASSERT_FALSE(missing);
  // With no arguments the command line ends in a blank.
  EXPECT_EQ(missing.error(), dir.file("nope") + " : No such file or directory (os error 2)");

  auto not_exec = run_command(fakes() + "/model_not_executable", {"x"}, 5s);
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error(), fakes() + "/model_not_executable x: Permission denied (os error 13)");

  auto not_on_path = run_command("model_no_such_program_anywhere", {"a", "b"}, 5s);
  ASSERT_FALSE(not_on_path);
  EXPECT_EQ(not_on_path.error(), "model_no_such_program_anywhere a b: No such file or directory (os error 2)");
  // A child that could not exec is reaped before the call returns.
  EXPECT_TRUE(children().empty());
}

// Sets PATH for one scope.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// A bare name is searched along PATH the way the C library's exec searches:
// entries that are missing, not directories or hold a file that may not be
// run are passed over, and "may not be run" is what remains when nothing
// runs. A file that is no program ends the search: it is not handed to a
// shell.
TEST(RunCommand, PathSearch) {
  testing::TempDir dir;
  const std::string tool = "corvane_path_probe";
  for (const char* sub : {"good", "denied", "noprogram"}) std::filesystem::create_directory(dir.file(sub));
  dir.write("good/" + tool, "#!/bin/sh\nprintf good\n", 0755);
  dir.write("denied/" + tool, "#!/bin/sh\nprintf denied\n", 0644);
  dir.write("noprogram/" + tool, "printf noprogram\n", 0755);
  dir.write("plainfile", "", 0644);
  const std::string good = dir.file("good"), denied = dir.file("denied"), missing = dir.file("missing");
  const std::string not_dir = dir.file("plainfile"), no_program = dir.file("noprogram");
  struct Case {
    std::string path;
    bool ok;
    std::string text;
  } cases[] = {
      {good, true, "good"},
      {denied + ":" + good, true, "good"},
      {missing + ":" + not_dir + ":" + good, true, "good"},
      {denied + ":" + missing, false, tool + " : Permission denied (os error 13)"},
      {missing + ":" + not_dir, false, tool + " : Not a directory (os error 20)"},
      {no_program + ":" + good, false, tool + " : Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedPath path(c.path);
    auto r = run_command(tool, {}, 10s);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.text);
  }
}

TEST(RunCommand, BareNameIsLookedUpOnPath) {
  std::string path = fakes() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  auto r = run_command("model_child", {"echo", "found"}, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "found");
}

TEST(RunCommand, TimeOutKillsAndReapsTheChild) {
  testing::TempDir dir;
  const std::string pid_file = dir.file("pid");
  const auto start = Clock::now();
  auto r = run({"pid-then-sleep", pid_file, "30"}, 300ms);
  const double took = seconds_since(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), child() + " pid-then-sleep " + pid_file + " 30: timed out");
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 5.0);  // generous: loaded machines and sanitizers

  auto pid_text = testing::read_file(pid_file);
  ASSERT_TRUE(pid_text);
  pid_t pid = std::atoi(pid_text->c_str());
  ASSERT_GT(pid, 0);
  // Reaped, not a zombie: the process id no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

using Adopter = testing::OrphanAdopter;

size_t entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A program that leaves a process behind holding both its outputs: the call
// ends within the limit, the program's own outcome decides the result, and
// the process it left goes with it.
TEST(RunCommand, WhatTheProgramLeavesRunningEndsWithTheCall) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds limit;
    bool ok;
    std::string text;
  } cases[] = {
      {"bg-exit", 5000ms, true, "done\n"},
      {"bg-fail", 5000ms, false, child() + " bg-fail: broke"},
      {"bg-wait", 300ms, false, child() + " bg-wait: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Adopter adopter;
    const auto start = Clock::now();
    auto r = run({c.mode}, c.limit);
    const double took = seconds_since(start);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.text);
    // Generous against an emulator on a loaded machine, far below the 30 s
    // of the sleeper.
    EXPECT_LT(took, std::chrono::duration<double>(c.limit).count() + 10.0);
    EXPECT_TRUE(adopter.none_left());
  }
}

// Many such calls in a row cost nothing that stays: no descriptor, no
// thread and no process outlives its call.
TEST(RunCommand, RepeatedCallsLeaveNothingBehind) {
  Adopter adopter;
  const size_t fds_before = entries("/proc/self/fd");
  const size_t threads_before = entries("/proc/self/task");
  for (int i = 0; i < 50; ++i) {
    const bool times_out = i % 2 == 1;
    auto r = run({times_out ? "bg-wait" : "bg-exit"}, times_out ? 100ms : 5000ms);
    ASSERT_EQ(r.has_value(), !times_out) << i << ": " << (r ? *r : r.error());
  }
  EXPECT_EQ(entries("/proc/self/fd"), fds_before);
  EXPECT_EQ(entries("/proc/self/task"), threads_before);
  EXPECT_TRUE(adopter.none_left());
}

// A process that left the group (a session of its own) cannot be killed
// with it and may write for ever: the call still returns with the
// program's output, and the process dies on its next write to the closed
// pipe.
TEST(RunCommand, WriterOutsideTheGroupDoesNotHoldTheCall) {
  testing::TempDir dir;
  Adopter adopter;
  const auto start = Clock::now();
  auto r = run({"escaped-writer", dir.file("left")}, 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "done\n");
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_TRUE(adopter.none_left());
}

TEST(RunCommand, BigOutputsOnBothPipes) {
  constexpr size_t kBytes = 3 * 1024 * 1024;  // far beyond a pipe's buffer
  auto r = run({"big", std::to_string(kBytes)}, 60s);
  ASSERT_TRUE(r) << r.error().substr(0, 200);
  ASSERT_EQ(r->size(), kBytes);
  EXPECT_EQ(r->find_first_not_of('o'), std::string::npos);
}

// This process's address space in bytes, from /proc/self/status.
size_t address_space_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(RunCommand, OutputBeyondMemoryIsAFailureNotAnEmptyAnswer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit leaves";
#endif
  if (testing::emulated()) GTEST_SKIP() << "an emulator keeps its own address space";
  // In a child of the test, with room for 4 MiB more, 12 MiB of output
  // (below the output bound).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    constexpr size_t kRoom = 4u << 20;
    const size_t used = address_space_bytes();
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = used + kRoom;
    if (used == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
    const std::string bytes = std::to_string(12u << 20);
    auto r = run({"big", bytes}, 60s);
    ::_exit(!r && r.error() == child() + " big " + bytes + ": out of memory while reading its output" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A tool that fails loudly keeps the start and the end of what it said,
// however much that was; what fits the bound stays as it was.
TEST(RunCommand, ErrorOutputKeepsItsStartAndItsEnd) {
  constexpr size_t kLines = 11;  // "first\n" and "last\n"
  for (size_t total : {ERROR_TEXT_MAX, ERROR_TEXT_MAX + 1, size_t{20} << 20}) {
    SCOPED_TRACE(total);
    const std::string n = std::to_string(total - kLines);
    auto r = run({"loud-fail", n});
    ASSERT_FALSE(r);
    std::string want = child() + " loud-fail " + n + ": first\n";
    if (total <= ERROR_TEXT_MAX) {
      want += std::string(total - kLines, 'e') + "last";
    } else {
      const size_t half = ERROR_TEXT_MAX / 2;
      want += std::string(half - 6, 'e') + " [... " + std::to_string(total - ERROR_TEXT_MAX) + " bytes cut ...] " +
              std::string(half - 5, 'e') + "last";
    }
    EXPECT_EQ(r.error(), want);
  }
}

// Output beyond any real listing ends the run as a failure as soon as it
// passes the bound, not at the limit, and nothing of it is kept.
TEST(RunCommand, OutputLargerThanTheBoundFails) {
  const std::string over = ": output larger than 16 MiB";
  struct Case {
    std::vector<std::string> args;
    std::chrono::seconds limit;
    bool ok;
  } cases[] = {
      {{"big", std::to_string(OUTPUT_MAX)}, 60s, true},
      {{"big", std::to_string(OUTPUT_MAX + 1)}, 60s, false},
      // The bound comes within a fraction of a second; the limit is only
      // long enough for that on a loaded machine.
      {{"endless"}, 10s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args, c.limit);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(r->size(), OUTPUT_MAX);
    } else {
      EXPECT_EQ(r.error(), command_line(child(), c.args) + over);
    }
    EXPECT_TRUE(children().empty());
  }
}

TEST(RunCommand, ChildHoldsOnlyStandardDescriptors) {
  // Open a descriptor without close-on-exec: the child must not get it.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  auto r = run({"fds"});
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(r) << r.error();
  // 0, 1, 2 and the one ls opens to read the directory.
  EXPECT_EQ(*r, "0\n1\n2\n3\n");
}

TEST(RunCommand, ChildStartsWithDefaultSigpipeAndEmptyMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  auto r = run_command("cat", {"/proc/self/status"}, 10s);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r) << r.error();
  std::istringstream in(*r);
  std::string line, blocked, ignored;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
    if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
  }
  ASSERT_FALSE(blocked.empty());
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
  const unsigned long long sigpipe_bit = 1ull << (SIGPIPE - 1);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & sigpipe_bit, 0u);
}

// Commands run side by side: each gets its own output, and a long-running
// one holds none of the short ones' pipes (they would not see end of file).
TEST(RunCommand, ConcurrentCallsStayApart) {
  std::atomic<bool> slow_done{false};
  std::thread slow([&slow_done] {
    auto r = run_command("sleep", {testing::emulated() ? "20" : "5"}, 30s);
    EXPECT_TRUE(r);
    slow_done = true;
  });
  std::this_thread::sleep_for(100ms);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &good] {
      for (int k = 0; k < 5; ++k) {
        std::string word = "t" + std::to_string(i) + "." + std::to_string(k);
        auto r = run({"echo", word});
        if (r && *r == word) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  // Had the sleeping child inherited a pipe of theirs, they would have
  // waited for it.
  EXPECT_FALSE(slow_done.load());
  slow.join();
}

// At the end of the process every group still running gets SIGTERM, and
// SIGKILL once the grace has passed; then nothing more is started. Run in
// a child of the test, since it closes the runner for good.
TEST(EndChildGroups, PoliteSignalFirstThenKillForWhatIgnoresIt) {
  testing::TempDir dir;
  const std::string pids_file = dir.file("pids");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Whatever the children leave behind comes back here to be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto polite = spawn_child("sleep", {"30"});
    auto stubborn = spawn_child(child(), {"stubborn", pids_file});
    if (!polite || !stubborn) ::_exit(10);
    std::optional<std::string> pids;
    while (!(pids = testing::read_file(pids_file))) std::this_thread::sleep_for(10ms);
    const pid_t left = static_cast<pid_t>(std::atol(pids->c_str() + pids->find(' ') + 1));
    end_child_groups(200ms);
    int status = 0;
    if (::waitpid(polite->pid, &status, 0) != polite->pid || !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) {
      ::_exit(11);
    }
    if (::waitpid(stubborn->pid, &status, 0) != stubborn->pid || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      ::_exit(12);
    }
    // What the stubborn one left in its group went with it.
    if (::waitpid(left, &status, 0) != left || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) ::_exit(13);
    auto late = spawn_child("true", {});
    if (late || late.error() != ECANCELED) ::_exit(14);
    // A command asked for on the way out is told why it did not run.
    auto refused = run_command("true", {"x"}, 10s);
    ::_exit(!refused && refused.error() == "true x: not started: the daemon is stopping" ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Commands asked for while the process ends, as control actions come in
// during a stop: each child is either among those ended or never started,
// so none outlives the process, which ends as soon as the groups are
// ended. A stubborn child holds the ending for its whole grace, in which
// the commands come. Run in a child of the test, whose orphans come back
// here.
TEST(EndChildGroups, NothingStartedWhileTheyEndOutlivesTheProcess) {
  testing::OrphanAdopter adopter;
  testing::TempDir dir;
  const std::string pids_file = dir.file("pids");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto stubborn = spawn_child(child(), {"stubborn", pids_file});
    if (!stubborn) ::_exit(10);
    while (!testing::read_file(pids_file)) std::this_thread::sleep_for(10ms);
    std::thread([] {
      end_child_groups(300ms);
      ::_exit(0);
    }).detach();
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 6; ++i) {
      std::thread([] { (void)run_command("sleep", {"60"}, 120s); }).detach();
    }
    for (;;) ::pause();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(adopter.none_left(5));
  adopter.kill_all();
}

TEST(CommandLine, JoinsWithSingleBlanksWithoutQuoting) {
  EXPECT_EQ(command_line("iw", {"dev", "wlan0", "station", "dump"}), "iw dev wlan0 station dump");
  EXPECT_EQ(command_line("iw", {}), "iw ");
  EXPECT_EQ(command_line("x", {"a b", ""}), "x a b ");
}

}  // namespace
}  // namespace corvane
