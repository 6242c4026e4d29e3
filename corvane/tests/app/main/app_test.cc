/*
 * Runs the corvane binary as a child process and checks what its caller sees: exit status,
 * standard output, standard error and thread names. Most cases go through run(), which settles the
 * environment and the time limit before testing::run_program takes over; with_env prepares the
 * options where a variable must be set. Two cases start the program by other means, one to look at
 * it while it runs and one to give it an output that refuses writes. The last two tests call
 * take_control_token and on_stop_signal inside the test process itself, so they change its
 * environment and its stop flag.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app.h"
#include "config.h"
#include "stop.h"
#include "testutil.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::RunningProgram;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

// Kept apart from the program's own copy on purpose: a change to either
// shows up here.
constexpr char USAGE_TEXT[] = R"(corvane - MLO-aware live dashboard for mt7996 (Wi-Fi 7) access points

USAGE: corvane [OPTIONS]

  --listen ADDR:PORT  where the web server listens, e.g. 0.0.0.0:8080,
                    192.168.1.1:8996, [::1]:8996 or just :8080 (keeps the bind address),
                    or unix:/PATH for a unix socket (e.g. behind a reverse proxy)
  --bind ADDR       listen address only (default 127.0.0.1; the UI has no auth)
  --port N          listen port only (default 8996)
  --interval SECS   poll interval (default 2)
  --demo            synthetic data, no hardware needed
  --any-driver      include non-mt7996 wifi phys
  --iw PATH         path to the iw binary (default: iw)
  --debugfs PATH    debugfs ieee80211 root (default: /sys/kernel/debug/ieee80211)
  --once            sample twice, print a text summary and exit
  --json            with --once: print JSON instead
  --no-netlink      do not read per-link statistics from nl80211 (iw only)
  --no-kmsg         do not follow /dev/kmsg for DFS/firmware events
  --history-file P  keep the traffic history (24 h at 1 min, 30 d at 10 min, 1 year at 1 h) in this
                    JSON file: loaded at start, saved periodically and on SIGTERM/SIGINT.
                    Off by default; a restart then starts with an empty history
  --history-save SECS  how often to save it (default 900; use a tmpfs or disk, not a small flash)
  --hostapd-cli P   hostapd_cli binary (default: hostapd_cli); used for DFS state
  --hostapd-ctrl D  hostapd control socket directory (hostapd_cli -p D)

CONTROL (off by default; changes radio / client state - see README):
  --allow-control          enable POST /api/control and the auto modes
  --control-token-file F   file holding the shared token (>= 8 chars);
                           or set CORVANE_TOKEN. Required with --allow-control
  --control-dry-run        log the commands instead of running them
  --airtime-auto           lower the airtime weight of clients hogging airtime
  --steer-auto             send BSS transition requests to single-link clients
  -h, --help / -V, --version

ENVIRONMENT (overridden by command-line options):
  CORVANE_LISTEN=ADDR:PORT   same as --listen
  CORVANE_BIND=ADDR          same as --bind
  CORVANE_PORT=N             same as --port
)";

RunOptions with_env(std::vector<std::pair<std::string, std::string>> env) {
  RunOptions o;
  o.env = std::move(env);
  return o;
}

RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) {
  // Tests must not depend on what the caller's shell exports.
  for (const char* v : {"CORVANE_LISTEN", "CORVANE_BIND", "CORVANE_PORT", "CORVANE_TOKEN"}) {
    // A variable named in opts.env must stay out of unset_env, even when its value is empty: the
    // case with CORVANE_LISTEN="" relies on the empty string reaching the program.
    bool set = std::any_of(opts.env.begin(), opts.env.end(), [&](const auto& kv) { return kv.first == v; });
    if (!set) opts.unset_env.push_back(v);
  }
  // A limit of exactly 30 s becomes 60 s, so a test cannot ask for 30 s through this helper; other
  // values pass unchanged.
  if (opts.time_limit_s == 30.0) opts.time_limit_s = 60.0;
  return testing::run_program(testing::corvane_bin(), args, opts);
}

TEST(AppCli, HelpPrintsTheUsageTextExactly) {
  // Help wins as soon as it is read: the unknown --bogus behind it is not reported, and
  // --steer-auto without --allow-control is no error, since that check waits until the arguments
  // are all read.
  const std::vector<std::vector<std::string>> lines = {
      {"-h"}, {"--help"}, {"--port", "5", "--help", "--bogus"}, {"--demo", "--steer-auto", "-h"}};
  for (const auto& args : lines) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, USAGE_TEXT);
    EXPECT_EQ(r.err, "");
  }
}

TEST(AppCli, VersionText) {
  for (const char* flag : {"-V", "--version"}) {
    RunResult r = run({flag, "--bogus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "corvane 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(AppCli, StartErrorsEndWithStatus2AndOneMessage) {
  TempDir dir;
  // The file holds 8 bytes, but trimming leaves only the 3 of abc. A length check on the raw
  // content would let it through.
  std::string short_token = dir.write("short", "  abc  \n");
  std::string missing = dir.file("missing");
  // What a token file must not be: none of these may hold the start or
  // exhaust its memory.
  std::string fifo = dir.file("fifo");
  // Nothing opens the writing end, so a plain blocking open for reading would wait until the time
  // limit of the run.
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit is the smallest size that must be refused.
  std::string oversized = dir.write("oversized", std::string(TOKEN_FILE_MAX_BYTES + 1, 'a'));
  const std::vector<std::string> control = {"--once", "--demo", "--allow-control", "--control-token-file"};
  // The path has to come last, as the value of the --control-token-file that ends the shared
  // arguments.
  auto with_token_file = [&](const std::string& path) {
    std::vector<std::string> args = control;
    args.push_back(path);
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  // Several cases fix an order of checks. Arguments are read from left to right, so --bogus before
  // --help is an error. The environment is checked before them, so a bad CORVANE_PORT fails even
  // with --help. An option takes the next word as its value whatever it looks like: --port --demo
  // gives "bad --port", not "needs a value". 0.19 and 9.99 lie just below their minimums of 0.2
  // and 10. The lone byte 0xff shows up in the message as U+FFFD, the three bytes ef bf bd.
  const Case cases[] = {
      {{"--bogus", "--help"}, {}, "unknown option --bogus (see --help)"},
      {{"--bind=0.0.0.0"}, {}, "unknown option --bind=0.0.0.0 (see --help)"},
      {{"--help"}, {{"CORVANE_PORT", "abc"}}, "bad CORVANE_PORT"},
      {{"--version"}, {{"CORVANE_LISTEN", ""}},
       "bad listen address '' (expected ADDR:PORT, [IPV6]:PORT or :PORT)"},
      {{"--port"}, {}, "--port needs a value"},
      {{"--port", "--demo"}, {}, "bad --port"},
      {{"--interval", "0.19"}, {}, "--interval must be >= 0.2"},
      {{"--history-save", "9.99"}, {}, "--history-save must be >= 10"},
      {{"--listen", "unix:"}, {}, "unix: needs a socket path"},
      {{"--iw", "\xff"}, {}, "argument is not valid UTF-8: \xef\xbf\xbd"},
      // The control switches are checked after every argument was read.
      {{"--once", "--demo", "--airtime-auto"}, {},
       "--airtime-auto, --steer-auto and --control-dry-run need --allow-control"},
      {{"--steer-auto", "--once"}, {}, "--airtime-auto, --steer-auto and --control-dry-run need --allow-control"},
      {{"--control-dry-run", "--demo"}, {},
       "--airtime-auto, --steer-auto and --control-dry-run need --allow-control"},
      // Token rules.
      {{"--once", "--demo", "--allow-control"}, {}, "--allow-control needs --control-token-file FILE or CORVANE_TOKEN"},
      {{"--once", "--demo", "--allow-control", "--steer-auto"}, {{"CORVANE_TOKEN", "1234567"}},
       "the control token must be at least 8 characters"},
      {{"--once", "--demo", "--allow-control", "--control-token-file", short_token}, {},
       "the control token must be at least 8 characters"},
      // An unreadable file never falls back to the variable.
      {{"--once", "--demo", "--allow-control", "--control-token-file", missing},
       {{"CORVANE_TOKEN", "good-enough-token"}},
       "cannot read token file " + missing + ": No such file or directory (os error 2)"},
      {with_token_file("/dev/zero"), {}, "cannot read token file /dev/zero: not a regular file"},
      {with_token_file(fifo), {}, "cannot read token file " + fifo + ": not a regular file"},
      {with_token_file(dir.path()), {}, "cannot read token file " + dir.path() + ": Is a directory (os error 21)"},
      {with_token_file(oversized), {}, "cannot read token file " + oversized + ": larger than 4096 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    RunResult r = run(tc.args, with_env(tc.env));
    EXPECT_EQ(r.status, 2);
    // Comparing the whole of standard error also shows that one line is printed and nothing after
    // it.
    EXPECT_EQ(r.err, "corvane: " + tc.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(AppCli, TokenIsOnlyReadWithAllowControl) {
  TempDir dir;
  std::string good = dir.write("token", "abcdefgh\n");
  // Without --allow-control a missing token file is never opened.
  RunResult r = run({"--once", "--demo", "--interval", "0.2", "--control-token-file", dir.file("missing")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Without its line break the file holds exactly 8 characters, the shortest token accepted.
  r = run({"--once", "--demo", "--interval", "0.2", "--allow-control", "--control-token-file", good});
  EXPECT_EQ(r.status, 0) << r.err;
  // Trimming leaves eight-by, again 8 characters. The dry-run and steering switches pass here
  // because --allow-control is present.
  r = run({"--once", "--demo", "--interval", "0.2", "--allow-control", "--control-dry-run", "--steer-auto"},
          with_env({{"CORVANE_TOKEN", " eight-by \n"}}));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(AppOnce, JsonSummaryIsOneIndentedDocument) {
  // 0.2 is the smallest interval the program takes; it keeps the pause between the two samples
  // short.
  RunResult r = run({"--once", "--demo", "--json", "--interval", "0.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Must stop the test on failure: with fewer than 2 bytes, size() - 2 below would wrap round and
  // substr would throw.
  ASSERT_GE(r.out.size(), 3u);
  EXPECT_EQ(r.out.front(), '{');
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
  // accept() is false if anything but white space follows the first document, so this also rules
  // out stray text after it.
  EXPECT_TRUE(json::accept(r.out)) << r.out;
}

TEST(AppOnce, TextSummaryWithoutJson) {
  RunResult r = run({"--once", "--demo", "--interval", "0.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(json::accept(r.out)) << r.out;
}

// The one-shot path installs no handler, starts no thread of its own and
// leaves the history file alone.
TEST(AppOnce, NoHandlersNoThreadsNoHistoryFile) {
  TempDir dir;
  std::string history = dir.file("history.json");
  for (bool demo : {true, false}) {
    SCOPED_TRACE(demo ? "demo" : "system source");
    // The 2 s interval leaves about 1.3 s after the sleep below to read the thread names and send
    // the signal before the program would end by itself.
    std::vector<std::string> args = {"--once", "--interval", "2", "--history-file", history};
    if (demo) args.push_back("--demo");
    RunningProgram p(testing::corvane_bin(), args);
    usleep(700 * 1000);  // inside the pause between the two ticks
    std::vector<std::string> names = p.thread_names();
    for (const char* name : {"collector", "kmsg", "history-saver"}) {
      EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
    }
    p.send_signal(SIGTERM);
    RunResult r = p.wait(30);
    // Death by the signal itself, rather than an exit status, shows that the default action was
    // still in force and no handler caught it.
    EXPECT_EQ(r.term_signal, SIGTERM) << "status " << r.status;
  }
  EXPECT_FALSE(testing::read_file(history));
}

TEST(AppOnce, OutputThatCannotBeWrittenIsAnError) {
  // Standard output on a full device: the summary is lost, so no success.
  std::vector<std::string> cmd = testing::target_command(testing::corvane_bin());
  cmd.push_back("--version");
  // The pointers lead into the strings of cmd, so cmd must stay alive and unchanged until execv.
  // The closing null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Probed before the fork, because a skip inside the child would return into a second copy of the
  // test runner.
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  close(fd);
  pid_t pid = fork();
  if (pid == 0) {
    // Opening /dev/full succeeds; it is each write to it that fails, with ENOSPC.
    int full = open("/dev/full", O_WRONLY);
    int null = open("/dev/null", O_WRONLY);
    dup2(full, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit keeps the child from flushing output buffers copied from
    // the test, and 127 cannot be mistaken for the expected 1.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
}

// take_control_token runs in this process: the variable must be gone
// afterwards whether or not control is on, so no child can inherit it.
TEST(TakeControlToken, RemovesTheVariableFromTheEnvironment) {
  Config cfg;
  cfg.allow_control = true;
  setenv("CORVANE_TOKEN", "  the-secret-token\n", 1);
  auto t = take_control_token(cfg);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, "the-secret-token");
  EXPECT_EQ(std::getenv("CORVANE_TOKEN"), nullptr);

  cfg.allow_control = false;
  // The token is long enough again, so the empty result below comes from control being off and not
  // from the length rule.
  setenv("CORVANE_TOKEN", "the-secret-token", 1);
  t = take_control_token(cfg);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "");
  EXPECT_EQ(std::getenv("CORVANE_TOKEN"), nullptr);

  cfg.allow_control = true;
  // Five characters are too few. The variable must be gone on this failing path as well.
  setenv("CORVANE_TOKEN", "short", 1);
  EXPECT_FALSE(take_control_token(cfg));
  EXPECT_EQ(std::getenv("CORVANE_TOKEN"), nullptr);
}

TEST(StopSignal, HandlerOnlySetsTheFlag) {
  // Raised for real: the handler must be callable in a signal context.
  struct sigaction sa {}, old {};
  // SIGUSR1 carries the handler so that the test's own SIGTERM and SIGINT actions stay as they
  // are. raise() returns only after the handler has run, so the flag can be read without waiting.
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old, nullptr);
  // The flag stays set after this test, so code run later in the same process would see a stop
  // already requested.
  EXPECT_TRUE(STOP_REQUESTED.load(std::memory_order_acquire));
}

}  // namespace
}  // namespace corvane
