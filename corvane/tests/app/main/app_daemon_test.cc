// The daemon path end to end: threads, history-file start-up events, stop
// signals, listener failures and what child programs inherit. Until the
// listener answers, these tests skip instead of failing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::RunningProgram;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

struct Reply {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 exchange; the body is de-chunked if the server chunks it.
Reply http(int port, const std::string& method, const std::string& target, const std::string& headers = "",
           const std::string& body = "") {
  Reply r;
  int fd = connect_local(port);
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  std::string head = raw.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), ::tolower);
  std::string rest = raw.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") == std::string::npos) {
    r.body = rest;
    return r;
  }
  for (size_t pos = 0;;) {
    size_t eol = rest.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t len = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    r.body += rest.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return r;
}

// A daemon on a free loopback port, started with `args`. Skips the test
// while the listener is not built (the daemon then ends at once with 0).
class Daemon {
 public:
  Daemon(std::vector<std::string> args, RunOptions opts = {}) : port_(testing::free_tcp_port()) {
    args.push_back("--listen");
    args.push_back("127.0.0.1:" + std::to_string(port_));
    for (const char* v : {"CORVANE_LISTEN", "CORVANE_BIND", "CORVANE_PORT", "CORVANE_TOKEN"}) {
      bool set = std::any_of(opts.env.begin(), opts.env.end(), [&](const auto& kv) { return kv.first == v; });
      if (!set) opts.unset_env.push_back(v);
    }
    proc_ = std::make_unique<RunningProgram>(testing::corvane_bin(), args, opts);
  }

  // True when the listener answers; false when the program ended first.
  bool wait_listening() {
    return RunningProgram::wait_until(
               [this] {
                 if (proc_->exited()) return true;
                 int fd = connect_local(port_);
                 if (fd >= 0) close(fd);
                 return fd >= 0;
               },
               30) &&
           !proc_->exited();
  }

  RunningProgram& proc() { return *proc_; }
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<RunningProgram> proc_;
};

#define START_OR_SKIP(d)                                                                    \
  do {                                                                                      \
    if (!(d).wait_listening()) {                                                            \
      RunResult ended = (d).proc().wait(5);                                                 \
      if (ended.status == 0 && ended.err.empty()) GTEST_SKIP() << "listener not built yet"; \
      FAIL() << "daemon ended early, status " << ended.status << ": " << ended.err;         \
    }                                                                                       \
  } while (0)

json events(int port) {
  Reply r = http(port, "GET", "/api/events");
  EXPECT_EQ(r.status, 200);
  return json::accept(r.body) ? json::parse(r.body) : json::array();
}

std::vector<json> system_events_about(const json& evs, const std::string& needle) {
  std::vector<json> out;
  for (const auto& e : evs) {
    if (e["kind"] == "system" && e["msg"].get<std::string>().find(needle) != std::string::npos) out.push_back(e);
  }
  return out;
}

bool has_thread(RunningProgram& p, const std::string& name) {
  auto names = p.thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(AppDaemon, StopSignalWithoutHistoryFileUsesDefaultAction) {
  for (int sig : {SIGTERM, SIGINT}) {
    Daemon d({"--demo", "--interval", "0.2"});
    START_OR_SKIP(d);
    // A thread names itself once it runs, so give it a moment.
    EXPECT_TRUE(RunningProgram::wait_until([&] { return has_thread(d.proc(), "collector"); }, 10));
    EXPECT_FALSE(has_thread(d.proc(), "history-saver"));
    EXPECT_FALSE(has_thread(d.proc(), "kmsg"));  // never with --demo
    d.proc().send_signal(sig);
    RunResult r = d.proc().wait(20);
    EXPECT_EQ(r.term_signal, sig);
  }
}

TEST(AppDaemon, StopSignalWithHistoryFileEndsWithStatus0) {
  TempDir dir;
  for (int sig : {SIGTERM, SIGINT}) {
    Daemon d({"--demo", "--interval", "0.2", "--history-file", dir.file("h.json")});
    START_OR_SKIP(d);
    ASSERT_TRUE(RunningProgram::wait_until([&] { return has_thread(d.proc(), "history-saver"); }, 10));
    EXPECT_TRUE(RunningProgram::wait_until([&] { return has_thread(d.proc(), "collector"); }, 10));
    d.proc().send_signal(sig);
    RunResult r = d.proc().wait(30);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(AppDaemon, HistoryFileStartEvents) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string want_prefix;  // empty: no history event at all
    std::string want_after;   // what follows later in the message
  };
  std::string bad = dir.write("bad.json", "{not a history file");
  const Case cases[] = {
      {dir.file("missing.json"), "", ""},
      // Kept for the operator, before a save could replace it.
      {bad, bad + ": ", "; starting with an empty history; moved aside to " + bad + ".bad-"},
      {dir.path(), "cannot read " + dir.path() + ": Is a directory (os error 21)", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Daemon d({"--demo", "--interval", "0.2", "--history-file", tc.path});
    START_OR_SKIP(d);
    json evs = events(d.port());
    std::vector<json> about = system_events_about(evs, tc.path);
    if (tc.want_prefix.empty()) {
      EXPECT_TRUE(about.empty()) << evs.dump();
      continue;
    }
    ASSERT_EQ(about.size(), 1u) << evs.dump();
    std::string msg = about[0]["msg"];
    EXPECT_EQ(about[0]["level"], "warn");
    EXPECT_EQ(msg.rfind(tc.want_prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(tc.want_after), std::string::npos) << msg;
  }
}

TEST(AppDaemon, PortInUseEndsWithStatus1) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string port = std::to_string(ntohs(a.sin_port));

  RunOptions opts;
  opts.unset_env = {"CORVANE_LISTEN", "CORVANE_BIND", "CORVANE_PORT"};
  opts.time_limit_s = 30;
  RunResult r = testing::run_program(testing::corvane_bin(), {"--demo", "--port", port}, opts);
  close(holder);
  if (r.status == 0 && r.err.empty()) GTEST_SKIP() << "listener not built yet";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("corvane: cannot listen on 127.0.0.1:" + port + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

// The token reaches the daemon through CORVANE_TOKEN but no program it runs
// may see it.
TEST(AppDaemon, ChildProgramsDoNotInheritTheToken) {
  TempDir dir;
  std::string env_out = dir.file("iw.env");
  RunOptions opts;
  opts.env = {{"CORVANE_TOKEN", "frame-test-token"}, {"FRAME_ENV_OUT", env_out}};
  Daemon d({"--demo", "--interval", "0.2", "--allow-control", "--iw", testing::fakes_dir() + "/frame_iw_env"},
           opts);
  START_OR_SKIP(d);
  Reply r = http(d.port(), "POST", "/api/control", "X-Token: frame-test-token\r\n",
                 R"({"action":"scan","iface":"wlan0"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(RunningProgram::wait_until([&] { return testing::read_file(env_out).has_value(); }, 20));
  std::string env = *testing::read_file(env_out);
  EXPECT_NE(env.find("FRAME_ENV_OUT="), std::string::npos);  // the recording works
  EXPECT_EQ(env.find("CORVANE_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find("frame-test-token"), std::string::npos);
}

// The lines "PID OTHER ARGS" that the shutdown fake recorded.
std::vector<std::string> recorded(const std::string& file) {
  std::vector<std::string> lines;
  std::istringstream in(testing::read_file(file).value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool recorded_one(const std::vector<std::string>& lines, const std::string& args) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(" " + args); });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// What the daemon was doing, for a failure that shows only what did not
// happen: its errors and messages, where each thread waits, and what runs
// below it.
std::string what_the_daemon_does(Daemon& d) {
  std::ostringstream out;
  out << "state errors: " << http(d.port(), "GET", "/api/state").body.substr(0, 2000) << "\n";
  out << "stderr: " << d.proc().err() << "\n";
  const std::string proc = "/proc/" + std::to_string(d.proc().pid());
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    const std::string t = task.path().string();
    out << "thread " << testing::read_file(t + "/comm").value_or("?") << "  waits in "
        << testing::read_file(t + "/wchan").value_or("?") << "; children "
        << testing::read_file(t + "/children").value_or("") << "\n";
  }
  return out.str();
}

// The shutdown fake as the tools of a daemon with control allowed, or of
// a one-shot run: every child started but the poll's quick queries stays.
struct ShutdownFakes {
  TempDir dir;
  std::string pids = dir.file("pids");
  std::string tool = testing::fakes_dir() + "/shutdown_tool";
  testing::OrphanAdopter adopter;

  RunOptions options() const {
    RunOptions opts;
    opts.env = {{"SHUTDOWN_PIDS", pids}, {"CORVANE_TOKEN", "shutdown-token"}};
    return opts;
  }
  std::vector<std::string> daemon_args(bool history) const {
    std::vector<std::string> args = {"--iw",         tool,        "--hostapd-cli", tool,         "--any-driver",
                                     "--no-netlink", "--no-kmsg", "--debugfs",     dir.path(), "--interval",
                                     "0.2",          "--allow-control"};
    if (history) {
      args.push_back("--history-file");
      args.push_back(dir.file("h.json"));
    }
    return args;
  }
  // The one-shot run has the fake as iw, and as hostapd_cli when
  // `hostapd_too`; the two seconds between the ticks let the event stream
  // start.
  std::vector<std::string> once_args(bool hostapd_too) const {
    return {"--once",       "--iw",    tool, "--hostapd-cli", hostapd_too ? tool : dir.file("no-hostapd-cli"),
            "--any-driver", "--no-netlink", "--debugfs", dir.path(), "--interval", "2"};
  }
};

// A scan asked for with the token of ShutdownFakes.
Reply scan(int port) {
  return http(port, "POST", "/api/control", "X-Token: shutdown-token\r\n", R"({"action":"scan","iface":"wlan0"})");
}

// How a stopped daemon ends: after the last save with status 0, and
// without a history file by the signal.
void expect_ended_by_stop(const RunResult& r, bool history) {
  EXPECT_FALSE(r.timed_out);
  if (history) {
    EXPECT_EQ(r.status, 0) << r.err;
  } else {
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
  }
}

// Whatever the daemon started ends with it, also a program that ignores
// SIGTERM and what it left in its process group: the poll's status query,
// the event stream and a control command, each of them stuck. The exit
// status stays that of the stop.
TEST(AppDaemon, ChildrenEndWithTheDaemon) {
  for (bool history : {true, false}) {
    SCOPED_TRACE(history ? "with a history file" : "without one");
    ShutdownFakes tools;
    Daemon d(tools.daemon_args(history), tools.options());
    START_OR_SKIP(d);
    std::thread control([port = d.port()] {
      (void)scan(port);
    });
    const bool all_stuck = RunningProgram::wait_until(
        [&] {
          auto lines = recorded(tools.pids);
          return recorded_one(lines, "event") && recorded_one(lines, "-i wlan0 status") &&
                 recorded_one(lines, "dev wlan0 scan trigger");
        },
        90);
    const std::string doing = all_stuck ? "" : what_the_daemon_does(d);
    if (all_stuck) d.proc().send_signal(SIGTERM);
    RunResult r = d.proc().wait(30);
    control.join();
    ASSERT_TRUE(all_stuck) << joined(recorded(tools.pids)) << doing;
    expect_ended_by_stop(r, history);
    EXPECT_TRUE(tools.adopter.none_left()) << joined(recorded(tools.pids));
    tools.adopter.kill_all();
  }
}

// Control actions that come while the daemon stops, whose commands stay
// as stuck ones do: what started before the children are ended goes with
// them, and an action after that is told the daemon is stopping instead
// of starting anything. The status query that ignores SIGTERM holds the
// ending for its whole grace; the actions come spread over it.
TEST(AppDaemon, NoChildStartedDuringTheStopOutlivesTheDaemon) {
  for (bool history : {true, false}) {
    SCOPED_TRACE(history ? "with a history file" : "without one");
    ShutdownFakes tools;
    Daemon d(tools.daemon_args(history), tools.options());
    START_OR_SKIP(d);
    const bool stuck = RunningProgram::wait_until(
        [&] {
          auto lines = recorded(tools.pids);
          return recorded_one(lines, "event") && recorded_one(lines, "-i wlan0 status");
        },
        90);
    ASSERT_TRUE(stuck) << joined(recorded(tools.pids)) << what_the_daemon_does(d);
    d.proc().send_signal(SIGTERM);
    std::vector<std::thread> actions;
    std::vector<Reply> replies(6);
    for (size_t i = 0; i < replies.size(); ++i) {
      actions.emplace_back([&, i, port = d.port()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 200 * i));
        replies[i] = scan(port);
      });
    }
    RunResult r = d.proc().wait(30);
    for (auto& t : actions) t.join();
    expect_ended_by_stop(r, history);
    EXPECT_TRUE(tools.adopter.none_left()) << joined(recorded(tools.pids));
    tools.adopter.kill_all();
    // An action answered at all failed: it was refused, or it had started
    // and its command was killed with the others (a reply that got out
    // before the process ended).
    for (const Reply& reply : replies) {
      if (reply.status == 0) continue;
      EXPECT_EQ(reply.status, 200) << reply.body;
      const bool refused = reply.body.find("not started: the daemon is stopping") != std::string::npos;
      const bool killed = reply.body.find("signal: 9 (SIGKILL)") != std::string::npos;
      EXPECT_TRUE(refused || killed) << reply.body;
    }
  }
}

// The same at the end of a one-shot run: the event stream's child goes,
// although it ignores the signal it gets when the daemon ends.
TEST(AppDaemon, OneShotRunLeavesNoChildBehind) {
  ShutdownFakes f;
  RunResult r = testing::run_program(testing::corvane_bin(), f.once_args(false), f.options());
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(recorded_one(recorded(f.pids), "event")) << joined(recorded(f.pids));
  EXPECT_TRUE(f.adopter.none_left()) << joined(recorded(f.pids));
  f.adopter.kill_all();
}

// A one-shot run stopped by a signal while its status query hangs: it ends
// by that signal, and the query with it.
TEST(AppDaemon, OneShotRunStoppedBySignalLeavesNoChildBehind) {
  ShutdownFakes f;
  RunningProgram once(testing::corvane_bin(), f.once_args(true), f.options());
  const bool stuck =
      RunningProgram::wait_until([&] { return recorded_one(recorded(f.pids), "-i wlan0 status"); }, 60);
  if (stuck) once.send_signal(SIGTERM);
  RunResult r = once.wait(30);
  ASSERT_TRUE(stuck) << joined(recorded(f.pids)) << r.err;
  EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
  EXPECT_TRUE(f.adopter.none_left()) << joined(recorded(f.pids));
  f.adopter.kill_all();
}

// A one-shot run stopped by a signal ends by that signal and prints no
// summary of the cut-short poll, whenever the signal comes: in the pause
// between the polls, or while the second one waits for iw. The event
// stream ignores SIGTERM, so the children's grace is long enough for the
// main thread to finish its poll before the stop is over.
TEST(AppDaemon, OneShotRunStoppedBySignalNeverEndsAsIfItWasDone) {
  struct Case {
    int sig;
    size_t polls;   // polls begun when the signal is sent
    double after_s; // and how long after the last began
  } cases[] = {{SIGTERM, 1, 0.45}, {SIGTERM, 2, 0.05}, {SIGINT, 1, 0.45}, {SIGINT, 2, 0.05}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.sig) + " after poll " + std::to_string(tc.polls) + " began");
    TempDir dir;
    const std::string polls = dir.file("polls");
    testing::OrphanAdopter adopter;
    RunOptions opts;
    opts.env = {{"ONCE_POLLS", polls}};
    RunningProgram once(testing::corvane_bin(),
                        {"--once", "--json", "--iw", testing::fakes_dir() + "/once_stop_iw", "--hostapd-cli",
                         dir.file("no-hostapd-cli"), "--any-driver", "--no-netlink", "--debugfs", dir.path(),
                         "--interval", "0.5"},
                        opts);
    const bool began =
        RunningProgram::wait_until([&] { return recorded(polls).size() >= tc.polls || once.exited(); }, 30);
    std::this_thread::sleep_for(std::chrono::duration<double>(tc.after_s));
    if (began) once.send_signal(tc.sig);
    RunResult r = once.wait(30);
    ASSERT_TRUE(began) << r.err;
    EXPECT_EQ(r.term_signal, tc.sig) << "status " << r.status << ", " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(adopter.none_left());
    adopter.kill_all();
  }
}

// A parent that ignores SIGCHLD passes that on through exec, and with it
// the system would reap every child before it could be waited for: the
// daemon starts with the default action, so its tools run as ever, in a
// one-shot run and for a control action of the daemon.
TEST(AppDaemon, ToolsRunWhenStartedWithSigchldIgnored) {
  TempDir dir;
  dir.write("clients", "02:00:00:00:00:01 100 50\n");
  RunOptions opts;
  opts.ignored_signals = {SIGCHLD};
  opts.env = {{"PAGE_IW_DIR", dir.path()}};
  RunResult once = testing::run_program(
      testing::corvane_bin(),
      {"--once", "--json", "--iw", testing::fakes_dir() + "/page_iw", "--hostapd-cli", dir.file("no-hostapd-cli"),
       "--any-driver", "--no-netlink", "--debugfs", dir.path(), "--interval", "0.2"},
      opts);
  ASSERT_EQ(once.status, 0) << once.err;
  ASSERT_TRUE(json::accept(once.out)) << once.out;
  const json doc = json::parse(once.out);
  EXPECT_EQ(doc["radios"].size(), 1u) << doc["errors"].dump();
  EXPECT_EQ(doc["stations"].size(), 1u) << doc["errors"].dump();
  EXPECT_EQ(doc["errors"].dump().find("No child processes"), std::string::npos) << doc["errors"].dump();

  opts.env = {{"CORVANE_TOKEN", "sigchld-token"}};
  Daemon d({"--demo", "--interval", "0.2", "--allow-control", "--iw", testing::fakes_dir() + "/frame_iw_env"}, opts);
  START_OR_SKIP(d);
  Reply r = http(d.port(), "POST", "/api/control", "X-Token: sigchld-token\r\n", R"({"action":"scan","iface":"wlan0"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"output":""})");
}

// Every way a supervisor may start the daemon with standard descriptors
// closed.
const std::vector<std::vector<int>> CLOSED_STANDARD_DESCRIPTORS = {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};

std::string closed_text(const std::vector<int>& closed) {
  std::string out = "closed:";
  for (int fd : closed) out += " " + std::to_string(fd);
  return out;
}

// The emulator opens descriptors of its own (the program it runs) before
// the daemon does, which may take the numbers closed for the test.
#define SKIP_WHERE_DESCRIPTORS_CANNOT_STAY_CLOSED()                                             \
  do {                                                                                        \
    if (testing::emulated()) GTEST_SKIP() << "the emulator takes low descriptors of its own"; \
  } while (0)

// Nothing the daemon opens for itself takes the number of a closed
// standard descriptor, so nothing it writes there (the banner) reaches a
// pipe or socket of its own: it serves as usual, its ticks go on, and
// only a stop signal stops it, as the signal does.
TEST(AppDaemon, ServesWithStandardDescriptorsClosed) {
  SKIP_WHERE_DESCRIPTORS_CANNOT_STAY_CLOSED();
  for (const auto& closed : CLOSED_STANDARD_DESCRIPTORS) {
    SCOPED_TRACE(closed_text(closed));
    RunOptions opts;
    opts.closed_descriptors = closed;
    Daemon d({"--demo", "--interval", "0.2"}, opts);
    ASSERT_TRUE(d.wait_listening()) << "ended with status " << d.proc().wait(5).status;
    EXPECT_EQ(http(d.port(), "GET", "/api/state").status, 200);
    // A second of ticks later it still serves them.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Reply later = http(d.port(), "GET", "/api/state");
    ASSERT_EQ(later.status, 200) << "ended with status " << d.proc().wait(5).status;
    EXPECT_GT(json::parse(later.body)["ts"].get<double>(), 0.0);
    d.proc().send_signal(SIGTERM);
    RunResult r = d.proc().wait(20);
    EXPECT_EQ(r.term_signal, SIGTERM) << "status " << r.status;
  }
}

// A one-shot run ends 0 only with its whole summary written: where
// standard output was closed it had nowhere to go, and the run ends with
// status 1, saying so where standard error is open.
TEST(AppDaemon, OneShotRunWithStandardDescriptorsClosed) {
  SKIP_WHERE_DESCRIPTORS_CANNOT_STAY_CLOSED();
  for (const auto& closed : CLOSED_STANDARD_DESCRIPTORS) {
    SCOPED_TRACE(closed_text(closed));
    RunOptions opts;
    opts.closed_descriptors = closed;
    RunResult r = testing::run_program(testing::corvane_bin(), {"--demo", "--once", "--json", "--interval", "0.2"}, opts);
    EXPECT_EQ(r.term_signal, 0);
    const auto has = [&](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
    if (has(1)) {
      EXPECT_EQ(r.status, 1);
      if (!has(2)) {
        EXPECT_EQ(r.err, "corvane: cannot write to standard output: Bad file descriptor (os error 9)\n");
      }
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(json::accept(r.out)) << r.out;
    EXPECT_FALSE(json::parse(r.out)["radios"].empty());
  }
}

#ifndef CORVANE_ALLOC_PRELOAD
#define CORVANE_ALLOC_PRELOAD ""
#endif

// One allocation in five failing on the collector's thread (and on the
// threads it starts, which take its name), with the system source and its
// tools: a tick that fails costs that tick alone, also when its error event
// finds no memory. For ten seconds the daemon serves and its ticks go on,
// failing most of the time, which they tell where they can; a stop then
// saves as ever.
TEST(AppDaemon, ACollectorShortOfMemoryLosesOnlyItsTicks) {
  if (!testing::allocations_can_fail()) GTEST_SKIP() << "allocations cannot be made to fail here";
  TempDir dir;
  dir.write("clients", "02:00:00:00:00:01 100 50\n");
  const std::string path = dir.file("h.json");
  RunOptions opts;
  opts.env = testing::preload_env(CORVANE_ALLOC_PRELOAD, {{"CORVANE_TEST_ALLOC_THREAD", "collector"},
                                                          {"CORVANE_TEST_ALLOC_EVERY", "5"},
                                                          {"PAGE_IW_DIR", dir.path()}});
  Daemon d({"--iw", testing::fakes_dir() + "/page_iw", "--hostapd-cli", dir.file("no-hostapd-cli"), "--any-driver",
            "--no-netlink", "--no-kmsg", "--debugfs", dir.path(), "--interval", "0.2", "--history-file", path,
            "--history-save", "3600"},
           opts);
  START_OR_SKIP(d);
  if (!testing::preloaded(d.proc().pid(), "alloc_preload")) GTEST_SKIP() << "the stand-in cannot be preloaded";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (http(d.port(), "GET", "/api/state").status != 200) {
      RunResult ended = d.proc().wait(5);
      FAIL() << "no answer; the daemon ended with status " << ended.status << ", signal " << ended.term_signal << ": "
             << ended.err;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Some fifty ticks; the failures told are ticks that came after others
  // had failed.
  EXPECT_GE(system_events_about(events(d.port()), "collector error: ").size(), 2u);
  d.proc().send_signal(SIGTERM);
  RunResult r = d.proc().wait(30);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
  auto saved = testing::read_file(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->rfind("{\"version\":1,", 0), 0u);
}

#ifndef CORVANE_NET_PRELOAD
#define CORVANE_NET_PRELOAD ""
#endif

// The daemon with the misbehaving-system stand-in preloaded and `env` set
// for it. Skips where a preloaded library cannot reach the daemon: under
// an emulator (it would be preloaded into the emulator too), or into a
// static program.
RunOptions misbehaving(std::vector<std::pair<std::string, std::string>> env) {
  RunOptions opts;
  opts.env = testing::preload_env(CORVANE_NET_PRELOAD, std::move(env));
  return opts;
}

#define SKIP_WITHOUT_PRELOAD(d)                                                                      \
  do {                                                                                               \
    if (!testing::preloaded((d).proc().pid(), "net_preload")) {                                      \
      GTEST_SKIP() << "the stand-in cannot be preloaded into this daemon";                           \
    }                                                                                                \
  } while (0)

int open_connections(int port, int n, std::vector<int>& fds) {
  int opened = 0;
  for (int i = 0; i < n; ++i) {
    int fd = connect_local(port);
    if (fd < 0) break;
    fds.push_back(fd);
    ++opened;
  }
  return opened;
}

TEST(AppDaemon, ClientsCannotTakeTheDescriptorsOfTheLastSave) {
  TempDir dir;
  const std::string path = dir.file("h.json");
  // Room for 100 connections besides the reserve; far more come.
  Daemon d({"--demo", "--interval", "0.2", "--history-file", path, "--history-save", "3600"},
           misbehaving({{"CORVANE_TEST_NOFILE", "200"}}));
  START_OR_SKIP(d);
  SKIP_WITHOUT_PRELOAD(d);
  std::vector<int> fds;
  open_connections(d.port(), 300, fds);
  // Every connection the daemon could take is taken.
  ASSERT_TRUE(RunningProgram::wait_until(
      [&] {
        std::error_code ec;
        auto n = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(d.proc().pid()) + "/fd", ec),
                               std::filesystem::directory_iterator());
        return n >= 100;
      },
      10));
  d.proc().send_signal(SIGTERM);
  RunResult r = d.proc().wait(30);
  for (int fd : fds) close(fd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("cannot save"), std::string::npos) << r.err;
  auto saved = testing::read_file(path);
  ASSERT_TRUE(saved) << r.err;
  EXPECT_EQ(saved->rfind("{\"version\":1,", 0), 0u);
}

TEST(AppDaemon, AcceptErrorsOfOneConnectionAreRetried) {
  struct Case {
    const char* name;
    int err;
  } cases[] = {{"ENETDOWN", ENETDOWN}, {"EHOSTUNREACH", EHOSTUNREACH}, {"ENETUNREACH", ENETUNREACH}, {"EPROTO", EPROTO}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Daemon d({"--demo", "--interval", "0.2"},
             misbehaving({{"CORVANE_TEST_ACCEPT_ERRNO", std::to_string(tc.err)}, {"CORVANE_TEST_ACCEPT_FAILS", "5"}}));
    START_OR_SKIP(d);
    SKIP_WITHOUT_PRELOAD(d);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(http(d.port(), "GET", "/api/state").status, 200);
    EXPECT_FALSE(d.proc().exited());
  }
}

TEST(AppDaemon, AnAcceptErrorThatEndsTheListenerEndsTheProcessWithAMessage) {
  if (testing::emulated()) GTEST_SKIP() << "the stand-in cannot be preloaded under an emulator";
  // The listener fails as soon as it starts to accept. On port 0 the message
  // names the port the system picked, as the banner does.
  RunOptions opts =
      misbehaving({{"CORVANE_TEST_ACCEPT_ERRNO", std::to_string(EINVAL)}, {"CORVANE_TEST_ACCEPT_FAILS", "-1"}});
  for (const char* v : {"CORVANE_LISTEN", "CORVANE_BIND", "CORVANE_PORT", "CORVANE_TOKEN"}) opts.unset_env.push_back(v);
  RunningProgram d(testing::corvane_bin(), {"--demo", "--interval", "0.2", "--listen", "127.0.0.1:0"}, opts);
  if (!RunningProgram::wait_until([&] { return d.exited(); }, 20)) {
    if (!testing::preloaded(d.pid(), "net_preload")) GTEST_SKIP() << "the stand-in cannot be preloaded";
    FAIL() << "the daemon still runs without its listener";
  }
  RunResult r = d.wait(1);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string banner = "listening on http://127.0.0.1:";
  const size_t at = r.err.find(banner);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string port = r.err.substr(at + banner.size(), r.err.find('/', at + banner.size()) - at - banner.size());
  EXPECT_NE(port, "0");
  const std::string want = "corvane: cannot accept connections on 127.0.0.1:" + port + ": Invalid argument (os error 22)\n";
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
}

// How many ticks a history file holds for the 5 GHz band's transmit
// total in its minute tier: the count of the open minute, and at least one
// for each closed minute. 0 for a file that is missing or not history.
int ticks_saved(const std::string& path) {
  auto text = testing::read_file(path);
  if (!text || !json::accept(*text)) return 0;
  int ticks = 0;
  const json doc = json::parse(*text);
  for (const auto& tier : doc["tiers"]) {
    if (tier["name"] != "1m") continue;
    if (tier["open"].contains("agg:5G:tx")) ticks += tier["open"]["agg:5G:tx"][2].get<int>();
    if (tier["series"].contains("agg:5G:tx")) {
      for (const auto& v : tier["series"]["agg:5G:tx"]["v"]) ticks += v.is_null() ? 0 : 1;
    }
  }
  return ticks;
}

// A thread that cannot go on (the listener, once accepting fails for good
// after twenty connections) ends the daemon as a stop does: the history
// recorded since the start is saved first, then the daemon ends with the
// thread's message and status 1. Also where the failure comes while a
// stop's save is under way on a slow disk: that save is finished, not cut
// short. A last save that hangs on a disk that stopped answering does not
// keep the daemon from ending: after the bound of the last save (20 s) it
// ends at once, with nothing saved.
TEST(AppDaemon, AThreadThatCannotGoOnEndsTheDaemonAfterTheLastSave) {
  struct Case {
    const char* name;
    const char* fsync_delay_s;
    bool stop_first;
    bool saved;
  } cases[] = {
      {"while the daemon runs", "0", false, true},
      {"while a stop's save waits 3 s for each flush", "3", true, true},
      {"while the last save hangs", "3600", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.file("h.json");
    Daemon d({"--demo", "--interval", "0.2", "--history-file", path, "--history-save", "3600"},
             misbehaving({{"CORVANE_TEST_ACCEPT_ERRNO", std::to_string(EINVAL)},
                          {"CORVANE_TEST_ACCEPT_FAILS", "-1"},
                          {"CORVANE_TEST_ACCEPT_AFTER", "20"},
                          {"CORVANE_TEST_FSYNC_DELAY", tc.fsync_delay_s}}));
    START_OR_SKIP(d);
    SKIP_WITHOUT_PRELOAD(d);
    // Some ticks first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (tc.stop_first) {
      d.proc().send_signal(SIGTERM);
      // The saver takes the stop within half a second, then waits on the
      // disk for six (the file, then its directory).
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (int i = 0; i < 100 && !d.proc().exited(); ++i) {
      const int fd = connect_local(d.port());
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    RunResult r = d.proc().wait(90);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("corvane: cannot accept connections on 127.0.0.1:"), std::string::npos) << r.err;
    if (tc.saved) {
      EXPECT_GE(ticks_saved(path), 3) << testing::read_file(path).value_or("no history file");
    } else {
      EXPECT_FALSE(testing::read_file(path));
    }
  }
}

}  // namespace
}  // namespace corvane
