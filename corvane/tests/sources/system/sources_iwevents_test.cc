#include "sources_iwevents.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "sources_fixture.h"
#include "util.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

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

TEST(IwEventFollower, InvalidUtf8EndsTheChildEvenWhileItKeepsRunning) {
  // The child would go on for a minute; the bad line must end it at once.
  testing::SourceFixture fx({"SYSOURCE_EVENT_HOLD=60"});
  fx.write_data("event.txt",
                "wlan0 (phy #0): scan finished: 2412\n"
                "wlan0 (phy #0): scan finished: \xff 2437\n"
                "wlan0 (phy #0): scan finished: 5180\n");
  IwEventQueue q;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(follow_one_child(fx.iw(), q));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  auto got = q.take_all().events;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].freqs, (std::vector<uint32_t>{2412}));
}

// Ending a child ends what it started too: its whole process group goes.
TEST(IwEventFollower, EndingTheChildEndsWhatItStarted) {
  testing::SourceFixture fx;
  std::string pidfile = fx.dir().file("helper.pid");
  std::string iw = fx.dir().write("iw-event",
                                  "#!/bin/sh\n"
                                  "sleep 600 >/dev/null 2>&1 &\n"
                                  "echo $! > '" + pidfile + "'\n"
                                  "printf 'wlan0 (phy #0): scan finished: \\377\\n'\n"
                                  "exec sleep 600\n",
                                  0755);
  IwEventQueue q;
  ASSERT_TRUE(follow_one_child(iw, q));
  auto pid_text = testing::read_file(pidfile);
  ASSERT_TRUE(pid_text);
  pid_t helper = std::stoi(*pid_text);
  bool ended = ends_within(helper, 10);
  EXPECT_TRUE(ended);
  if (!ended) ::kill(helper, SIGKILL);
}

// The loop the daemon runs, with a short pause and a way to end it.
IwEventFollowerLoop quick_loop(std::function<bool()> stop) {
  IwEventFollowerLoop loop;
  loop.restart_delay = 100ms;
  loop.stop = std::move(stop);
  return loop;
}

TEST(IwEventFollower, RestartsAChildThatEndsAndSurvivesAMissingProgram) {
  testing::SourceFixture fx;
  auto q = std::make_shared<IwEventQueue>();
  std::atomic<bool> stop = false;
  std::thread t([&] { follow_iw_events(fx.iw(), q, quick_loop([&] { return stop.load(); })); });
  bool restarted = testing::RunningProgram::wait_until([&] { return fx.count_runs("event") >= 3; }, 30);
  stop = true;
  t.join();
  EXPECT_TRUE(restarted);
  // Every run handed over its two scan-finished lines; an ordinary end is
  // no news.
  auto batch = q->take_all();
  EXPECT_GE(batch.events.size(), 6u);
  EXPECT_EQ(batch.notices, std::vector<std::string>{});

  std::atomic<int> rounds = 0;
  follow_iw_events(fx.dir().file("no-such-iw"), q, quick_loop([&] { return ++rounds > 3; }));
  batch = q->take_all();
  EXPECT_TRUE(batch.events.empty());
  EXPECT_TRUE(batch.notices.empty());
}

TEST(IwEventFollower, WhatEscapesACycleBecomesANoticeAndTheLoopGoesOn) {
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
  EXPECT_EQ(q->take_all().notices, std::vector<std::string>{"iw event follower failed: out of pipes"});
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

}  // namespace
}  // namespace corvane
