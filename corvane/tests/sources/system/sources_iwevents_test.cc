#include "sources_iwevents.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http_client.h"
#include "sources_fixture.h"
#include "util.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// True once the process no longer runs within `seconds`: gone, or a zombie
// that whoever adopted it has not reaped yet.
bool ends_within(pid_t pid, double seconds) {
  return testing::RunningProgram::wait_until(
      [&] {
        if (::kill(pid, 0) != 0) return true;
        auto stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
        return !stat || stat->find(") Z ") != std::string::npos;
      },
      seconds);
}

IwEvent event(int n) { return IwEvent{"wlan" + std::to_string(n), {2412}, static_cast<double>(n)}; }

TEST(IwEventQueue, KeepsTheNewest64OldestFirstAndEmptiesOnTake) {
  IwEventQueue q;
  for (int i = 0; i < 70; ++i) q.push(event(i));
  auto got = q.take_all().events;
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front().iface, "wlan6");
  EXPECT_EQ(got.back().iface, "wlan69");
  EXPECT_TRUE(q.take_all().events.empty());
}

TEST(IwEventQueue, NoticesOnceEachBoundedAndHandedOverWithTheEvents) {
  IwEventQueue q;
  q.notice("a");
  q.push(event(1));
  q.notice("b");
  q.notice("a");
  for (int i = 0; i < 20; ++i) q.notice("n" + std::to_string(i));
  auto got = q.take_all();
  ASSERT_EQ(got.events.size(), 1u);
  ASSERT_EQ(got.notices.size(), IwEventQueue::NOTICE_CAPACITY);
  EXPECT_EQ(got.notices[0], "a");
  EXPECT_EQ(got.notices[1], "b");
  EXPECT_EQ(got.notices[2], "n0");
  EXPECT_TRUE(q.take_all().notices.empty());
  q.notice("a");
  EXPECT_EQ(q.take_all().notices, std::vector<std::string>{"a"});
}

TEST(IwEventFollower, QueuesOnlyScanFinishedLinesWithTheirTime) {
  testing::SourceFixture fx;
  fx.write_data("event.txt",
                "wlan0 (phy #0): scan started\r\n"
                "wlan0 (phy #0): scan finished: 2412 2437\r\n"
                "wlan0 (phy #0): scan finished:   \n"  // no frequency: ignored
                "wlan0 (phy #0): new station a4:83:e7:10:20:30\n"
                "ap-mld0 (phy #1): scan finished: 6135");  // last line without a line feed
  IwEventQueue q;
  double before = wall_now();
  ASSERT_TRUE(follow_one_child(fx.iw(), q));
  auto got = q.take_all().events;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].iface, "wlan0");
  EXPECT_EQ(got[0].freqs, (std::vector<uint32_t>{2412, 2437}));
  EXPECT_GE(got[0].ts, before);
  EXPECT_LE(got[0].ts, wall_now());
  EXPECT_EQ(got[1].iface, "ap-mld0");
  EXPECT_EQ(got[1].freqs, (std::vector<uint32_t>{6135}));
  EXPECT_EQ(fx.iw_runs(), (std::vector<std::string>{"event"}));
}

TEST(IwEventFollower, LinesThatAreNotUtf8AreRepairedAndReadingGoesOn) {
  testing::SourceFixture fx;
  fx.write_data("event.txt",
                "wlan0 (phy #0): scan finished: 2412\n"
                "wl\xe9n1 (phy #0): scan finished: 2437\r\n"
                "wlan0 (phy #0): scan started \xff\xfe\n"
                "wlan0 (phy #0): scan finished: 5180\n");
  IwEventQueue q;
  ASSERT_TRUE(follow_one_child(fx.iw(), q));
  auto got = q.take_all();
  ASSERT_EQ(got.events.size(), 3u);
  EXPECT_EQ(got.events[0].freqs, (std::vector<uint32_t>{2412}));
  EXPECT_EQ(got.events[1].iface, "wl\uFFFDn1");
  EXPECT_EQ(got.events[1].freqs, (std::vector<uint32_t>{2437}));
  EXPECT_EQ(got.events[2].freqs, (std::vector<uint32_t>{5180}));
  EXPECT_TRUE(got.notices.empty());
}

// The high-water mark of this process's resident memory.
long max_rss_kib() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST(IwEventFollower, OverLongLinesAreDroppedWithANoticeAndMemoryStaysFlat) {
  testing::SourceFixture fx;
  // A line of exactly the limit, one a byte longer, then 16 MiB without a
  // line feed before the next line.
  auto padded = [](std::string line, size_t size) {
    line.resize(size, ' ');
    return line + "\n";
  };
  const std::string lines = fx.dir().write("lines", padded("wlan0 (phy #0): scan finished: 2412", IW_EVENT_LINE_MAX) +
                                                        padded("wlan0 (phy #0): scan finished: 2437", IW_EVENT_LINE_MAX + 1));
  const std::string iw = fx.dir().write("iw-event",
                                        "#!/bin/sh\n"
                                        "cat '" + lines + "'\n"
                                        "head -c 16777216 /dev/zero | tr '\\0' x\n"
                                        "printf '\\nwlan0 (phy #0): scan finished: 5180\\n'\n",
                                        0755);
  IwEventQueue q;
  const long rss_before = max_rss_kib();
  ASSERT_TRUE(follow_one_child(iw, q));
  EXPECT_LT(max_rss_kib() - rss_before, 8 * 1024);
  auto got = q.take_all();
  ASSERT_EQ(got.events.size(), 2u);
  EXPECT_EQ(got.events[0].freqs, (std::vector<uint32_t>{2412}));
  EXPECT_EQ(got.events[1].freqs, (std::vector<uint32_t>{5180}));
  // Said once while it waits, however often it happened.
  EXPECT_EQ(got.notices, std::vector<std::string>{"iw event: dropped a line longer than 65536 bytes"});
}

// The process ids a stand-in appended to `path`, one a line.
std::vector<pid_t> pids_in(const std::string& path) {
  std::vector<pid_t> out;
  std::istringstream in(testing::read_file(path).value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(static_cast<pid_t>(std::stoi(line)));
  }
  return out;
}

// Gone and reaped: not even a zombie is left.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A stand-in for "iw event" that leaves `holder` running in the background
// with its output, prints one scan-finished line and exits. It lists its
// own pid in iw.pids and the holder's in holder.pids.
std::string iw_leaving_a_holder(const testing::TempDir& dir, const std::string& holder) {
  return dir.write("iw-event",
                   "#!/bin/sh\n" + holder + " &\n"
                   "echo $! >> '" + dir.file("holder.pids") + "'\n"
                   "echo $$ >> '" + dir.file("iw.pids") + "'\n"
                   "printf 'wlan0 (phy #0): scan finished: 2412\\n'\n",
                   0755);
}

TEST(IwEventFollower, StopsReadingOnceTheChildHasEndedThoughWhatItStartedHoldsItsOutput) {
  struct Case {
    const char* name;
    const char* holder;
    bool in_group;
  } cases[] = {
      {"in the child's process group", "sleep 600", true},
      {"in a session of its own", "setsid sleep 600", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string iw = iw_leaving_a_holder(dir, c.holder);
    IwEventQueue q;
    std::atomic<bool> returned = false;
    std::thread t([&] {
      (void)follow_one_child(iw, q);
      returned = true;
    });
    bool in_time = testing::RunningProgram::wait_until([&] { return returned.load(); }, 10);
    ASSERT_TRUE(testing::RunningProgram::wait_until([&] { return !pids_in(dir.file("holder.pids")).empty(); }, 10));
    const pid_t holder = pids_in(dir.file("holder.pids")).front();
    // A follower still waiting for the end of the output gets it now.
    if (!in_time || !c.in_group) ::kill(holder, SIGKILL);
    t.join();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(q.take_all().events.size(), 1u);
    for (pid_t pid : pids_in(dir.file("iw.pids"))) EXPECT_TRUE(reaped(pid)) << pid;
    // Ending the child ends its process group with it.
    if (c.in_group) {
      EXPECT_TRUE(ends_within(holder, 10));
    }
  }
}

// The loop the daemon runs, with a short pause and a way to end it.
IwEventFollowerLoop quick_loop(std::function<bool()> stop) {
  IwEventFollowerLoop loop;
  loop.restart_delay = 100ms;
  loop.stop = std::move(stop);
  return loop;
}

TEST(IwEventFollower, RestartsEveryChildThatEndsAndSurvivesAMissingProgram) {
  // Each child leaves a helper behind that holds its output.
  testing::TempDir dir;
  const std::string iw = iw_leaving_a_holder(dir, "sleep 600");
  auto q = std::make_shared<IwEventQueue>();
  std::atomic<bool> stop = false;
  std::thread t([&] { follow_iw_events(iw, q, quick_loop([&] { return stop.load(); })); });
  bool restarted = testing::RunningProgram::wait_until([&] { return pids_in(dir.file("iw.pids")).size() >= 3; }, 30);
  stop = true;
  if (!restarted) {
    for (pid_t pid : pids_in(dir.file("holder.pids"))) ::kill(pid, SIGKILL);
  }
  t.join();
  EXPECT_TRUE(restarted);
  // Every run handed over its line; an ordinary end is no news.
  auto batch = q->take_all();
  EXPECT_GE(batch.events.size(), 3u);
  EXPECT_EQ(batch.notices, std::vector<std::string>{});
  for (pid_t pid : pids_in(dir.file("iw.pids"))) EXPECT_TRUE(reaped(pid)) << pid;
  for (pid_t pid : pids_in(dir.file("holder.pids"))) EXPECT_TRUE(ends_within(pid, 10)) << pid;

  std::atomic<int> rounds = 0;
  follow_iw_events(dir.file("no-such-iw"), q, quick_loop([&] { return ++rounds > 3; }));
  batch = q->take_all();
  EXPECT_TRUE(batch.events.empty());
  EXPECT_TRUE(batch.notices.empty());
}

TEST(IwEventFollower, WhatEscapesACycleBecomesAFailureAndTheLoopGoesOn) {
  auto q = std::make_shared<IwEventQueue>();
  int cycles = 0;
  IwEventFollowerLoop loop = quick_loop([&] { return cycles >= 3; });
  loop.restart_delay = 1ms;
  loop.run_child = [&](const std::string& iw, IwEventQueue& queue) {
    EXPECT_EQ(iw, "iw");
    EXPECT_EQ(&queue, q.get());
    if (++cycles == 1) throw std::runtime_error("out of pipes");
    return true;
  };
  follow_iw_events("iw", q, loop);
  EXPECT_EQ(cycles, 3);
  IwEventBatch got = q->take_all();
  EXPECT_EQ(got.failures, std::vector<std::string>{"iw event follower failed: out of pipes"});
  EXPECT_TRUE(got.notices.empty());
}

// The follower's child must not outlive the daemon: kill the daemon hard
// and the kernel ends "iw event" too.
TEST(IwEventFollower, ChildEndsWithTheDaemon) {
  testing::SourceFixture fx({"SYSOURCE_EVENT_HOLD=600"});
  std::string pidfile = fx.dir().file("event.pid");
  // A stand-in whose own pid is the one that then sleeps (exec keeps it).
  std::string iw = fx.dir().write("iw-event",
                                  "#!/bin/sh\n"
                                  "if [ \"$1\" = event ]; then echo $$ > '" + pidfile + ".part' && mv '" +
                                      pidfile + ".part' '" + pidfile + "'; exec sleep 600; fi\n"
                                      "exec '" + fx.iw() + "' \"$@\"\n",
                                  0755);
  auto port = std::to_string(testing::free_tcp_port());
  testing::RunningProgram daemon(testing::corvane_bin(), {"--port", port, "--iw", iw, "--any-driver", "--no-kmsg",
                                                          "--hostapd-cli", fx.hostapd_cli(), "--debugfs", fx.debugfs()});
  ASSERT_TRUE(testing::RunningProgram::wait_until([&] { return testing::read_file(pidfile).has_value(); }, 30))
      << daemon.err();
  pid_t child = std::stoi(*testing::read_file(pidfile));
  ASSERT_EQ(::kill(child, 0), 0);
  daemon.send_signal(SIGKILL);
  ASSERT_TRUE(testing::RunningProgram::wait_until([&] { return daemon.exited(); }, 30));
  // The sleeping child is reparented and reaped by whoever adopts it; it is
  // gone (or a zombie that no longer runs) once the death signal arrived.
  EXPECT_TRUE(ends_within(child, 30));
}

// The daemon's follower against a stand-in that writes 128 MiB without a
// line feed: the line is dropped with a warning event, and the daemon's
// memory does not follow it.
TEST(IwEventFollower, DaemonDropsAnOverLongLineWithAnEvent) {
  testing::SourceFixture fx;
  const std::string written = fx.dir().file("written");
  const std::string iw = fx.dir().write("iw-event",
                                        "#!/bin/sh\n"
                                        "if [ \"$1\" = event ]; then\n"
                                        "  head -c 134217728 /dev/zero | tr '\\0' x\n"
                                        "  : > '" + written + "'\n"
                                        "  exec sleep 600\n"
                                        "fi\n"
                                        "exec '" + fx.iw() + "' \"$@\"\n",
                                        0755);
  const int port = testing::free_tcp_port();
  testing::RunOptions opts;
  opts.unset_env = {"CORVANE_LISTEN", "CORVANE_BIND", "CORVANE_PORT", "CORVANE_TOKEN"};
  testing::RunningProgram daemon(testing::corvane_bin(),
                                 {"--port", std::to_string(port), "--iw", iw, "--any-driver", "--no-kmsg", "--no-netlink",
                                  "--interval", "0.5", "--hostapd-cli", fx.hostapd_cli(), "--debugfs", fx.debugfs()},
                                 opts);
  const std::string msg = "iw event: dropped a line longer than 65536 bytes";
  auto dropped_event = [&]() -> std::optional<json> {
    auto r = testing::http_request(testing::RawConn::tcp(port), "GET", "/api/events");
    if (!r || !json::accept(r->body)) return std::nullopt;
    for (const json& e : json::parse(r->body)) {
      if (e.value("msg", "") == msg) return e;
    }
    return std::nullopt;
  };
  std::optional<json> event;
  EXPECT_TRUE(testing::RunningProgram::wait_until([&] { return (event = dropped_event()).has_value(); }, 30))
      << daemon.err();
  if (event) {
    EXPECT_EQ((*event)["level"], "warn");
    EXPECT_EQ((*event)["kind"], "system");
  }
  // All of it went through the daemon.
  ASSERT_TRUE(testing::RunningProgram::wait_until([&] { return testing::read_file(written).has_value(); }, 60));
  auto status = testing::read_file("/proc/" + std::to_string(daemon.pid()) + "/status");
  ASSERT_TRUE(status);
  size_t at = status->find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  const long peak_kib = std::stol(status->substr(at + 6));
  EXPECT_LT(peak_kib, 96 * 1024);
}

}  // namespace
}  // namespace corvane
