/*
 * Exercises the collector from its first published document up to a running background loop.
 * Fixture hands a scripted source to shared_state_new and keeps a raw pointer to it, so a test can
 * watch sampling from outside while the shared state does the work. Tests of a single tick call
 * collector_tick directly and run on the test's own thread, while the loop tests start a thread
 * with spawn_collector and synchronise through the source's wait_for. Results are read back from
 * the published JSON, the state behind its mutex, or the event log. Several checks depend on real
 * time, so their bounds leave room for a loaded machine.
 */
#include "collector.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "util.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::TempDir;

// A source driven by the test: counts its calls, notes when each began,
// optionally checks that the state mutex is free while it samples, and
// parks for good after `limit` samples so a detached collector thread
// stops touching anything once the test has what it needs.
class FakeSource final : public Source {
 public:
  // With an empty body, sample() returns a default Sample. The default limit is too large to be
  // reached, so such a source does not park.
  explicit FakeSource(std::function<Sample()> body = {}, size_t limit = std::numeric_limits<size_t>::max())
      : body_(std::move(body)), limit_(limit) {}

  bool is_demo() const override {
    ++demo_asked;
    return demo;
  }

  Sample sample() override {
    bool park = false;
    {
      // The scope ends before the parking loop and before the body runs. If mu_ were still held
      // there, wait_for in the test thread would block behind the sleeping sampler.
      std::lock_guard lock(mu_);
      park = starts_.size() >= limit_;
      // A parked call is not recorded, so starts_ stops growing at limit_. With a limit of 3,
      // calls one to three are noted and the fourth sleeps.
      if (!park) starts_.push_back(mono_now());
    }
    while (park) std::this_thread::sleep_for(std::chrono::hours(24));
    cv_.notify_all();
    if (shared != nullptr) {
      // The result is and-ed into the flag, so one failed attempt to take the state mutex stays
      // visible however many later samples find it free.
      bool free = shared->try_with_state([](State&) {});
      state_free_during_sample = state_free_during_sample && free;
    }
    return body_ ? body_() : Sample{};
  }

  // Waits (up to `secs`) until `n` samples have begun; returns their starts.
  std::vector<double> wait_for(size_t n, double secs) {
    // A timeout is not reported as a failure: the caller gets whatever starts exist and must check
    // the size. The predicate is tested before sleeping, so samples that began earlier count, and
    // a timeout of 0 simply reads the present list.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::duration<double>(secs), [&] { return starts_.size() >= n; });
    return starts_;
  }

  // Has to be set before the source goes into a Fixture, because is_demo() is asked while the
  // shared state is being built.
  bool demo = false;
  mutable int demo_asked = 0;
  // Borrowed pointer, null until the Fixture has built the shared state. While it is null,
  // sample() skips the mutex check.
  Shared* shared = nullptr;
  std::atomic<bool> state_free_during_sample{true};

 private:
  std::function<Sample()> body_;
  size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<double> starts_;
};

// Bundles the shared state with what it is built from: a temporary directory for the hostname
// file, an event log and the source. Ownership of the source passes to shared_state_new, and the
// source member is just a view of it for the test.
struct Fixture {
  TempDir dir;
  EventLogHandle events = std::make_shared<EventLog>();
  FakeSource* source = nullptr;
  SharedHandle shared;

  explicit Fixture(std::unique_ptr<FakeSource> src, double interval = 2.0,
                   ControlContext control = ControlContext{}) {
    // Taken before the move below, which leaves src empty.
    source = src.get();
    // The control context and the shared state get the same log, so a test finds the events of
    // both in one place.
    control.events = events;
    std::string host = dir.write("hostname", "ap-test\n");
    shared = shared_state_new(std::move(src), std::make_shared<const ControlContext>(std::move(control)), events,
                              interval, host);
    source->shared = shared.get();
  }

  json published() {
    // Parses the text current at this moment; the returned value does not follow later ticks, so
    // tests call this again after a tick.
    return json::parse(*shared->published());
  }
};

TEST(ReadHostname, TrimsOrFallsBack) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* want;
  };
  // An empty file gives an empty name, not the fallback. "unknown" is expected for bytes that are
  // not valid UTF-8 and for a file that cannot be read.
  const Case cases[] = {
      {"ap-1\n", "ap-1"},
      {" \t ap two \r\n", "ap two"},
      {"\xc2\xa0host\xe2\x80\x83", "host"},  // no-break and em spaces are white space too
      {"", ""},
      {"bad\xff", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_hostname(dir.write("h", c.content)), c.want) << c.content;
  EXPECT_EQ(read_hostname(dir.file("missing")), "unknown");
}

TEST(SharedStateNew, PublishesTheInitialDocument) {
  struct Case {
    bool allow, dry_run, airtime, steer;
    json want;
  };
  // The first case switches both automatic modes on without allowing control, and both must be
  // published as false. In the others allow is true and the switches pass through as given.
  const Case cases[] = {
      {false, false, true, true,
       {{"enabled", false}, {"dry_run", false}, {"airtime_auto", false}, {"steer_auto", false}}},
      {true, true, true, false,
       {{"enabled", true}, {"dry_run", true}, {"airtime_auto", true}, {"steer_auto", false}}},
      {true, false, false, true,
       {{"enabled", true}, {"dry_run", false}, {"airtime_auto", false}, {"steer_auto", true}}},
  };
  for (const Case& c : cases) {
    auto src = std::make_unique<FakeSource>();
    src->demo = true;
    ControlContext control;
    control.allow_control = c.allow;
    control.dry_run = c.dry_run;
    control.airtime_auto = c.airtime;
    control.steer_auto = c.steer;
    Fixture f(std::move(src), 1.5, control);
    EXPECT_EQ(f.source->demo_asked, 1);
    EXPECT_TRUE(f.shared->demo);
    EXPECT_EQ(f.shared->hostname, "ap-test");
    f.shared->with_state([&](const State& s) {
      EXPECT_EQ(s.airtime.automatic, c.allow && c.airtime);
      EXPECT_EQ(s.steer.settings.cooldown_s, 600.0);
    });
    json doc = f.published();
    // A zero timestamp belongs to the document made before any sample; the tick tests check for a
    // value above 0 to see that a real one has replaced it.
    EXPECT_EQ(doc["ts"], 0.0);
    EXPECT_EQ(doc["host"], "ap-test");
    EXPECT_EQ(doc["demo"], true);
    EXPECT_EQ(doc["interval"], 1.5);
    EXPECT_EQ(doc["errors"], json::array({"waiting for first sample"}));
    EXPECT_EQ(doc["radios"], json::array());
    EXPECT_EQ(doc["stations"], json::array());
    EXPECT_TRUE(doc["plan"].is_null());
    EXPECT_EQ(doc["control"], c.want);
  }
}

TEST(CollectorTick, ThrowingSourceGivesOnePanicTextAndIsAskedAgain) {
  // One thrower uses a standard exception and the other a plain int, so a handler for
  // std::exception alone would not be enough. Both must give the same text, without "boom" in it.
  const std::vector<std::function<Sample()>> throwers = {
      [] () -> Sample { throw std::runtime_error("boom"); },
      [] () -> Sample { throw 42; },
  };
  for (const auto& thrower : throwers) {
    Fixture f(std::make_unique<FakeSource>(thrower));
    std::shared_ptr<const std::string> initial = f.shared->published();
    Snapshot snap = collector_tick(*f.shared);
    EXPECT_EQ(snap.errors, std::vector<std::string>{"collector error: source panicked"});
    json doc = f.published();
    EXPECT_EQ(doc["errors"], json::array({"collector error: source panicked"}));
    EXPECT_GT(doc["ts"].get<double>(), 0.0);
    // A reader that took the initial text still holds it whole.
    EXPECT_NE(initial->find("waiting for first sample"), std::string::npos);
    // A throw must not retire the source. The tick samples on this thread, so both starts are
    // already recorded and the wait can be 0 seconds.
    collector_tick(*f.shared);
    EXPECT_EQ(f.source->wait_for(2, 0).size(), 2u);
  }
}

TEST(CollectorTick, SamplesWithoutTheStateMutexAndPublishesEachTick) {
  Fixture f(std::make_unique<FakeSource>([] {
    Sample s;
    s.errors = {"one problem"};
    return s;
  }));
  collector_tick(*f.shared);
  std::shared_ptr<const std::string> first = f.shared->published();
  collector_tick(*f.shared);
  EXPECT_TRUE(f.source->state_free_during_sample);
  // Compares the pointers, not the texts. Since first is still held, its address cannot be reused,
  // and a different pointer proves that a new string was published.
  EXPECT_NE(f.shared->published(), first);
  json doc = f.published();
  EXPECT_EQ(doc["host"], "ap-test");
  EXPECT_EQ(doc["errors"], json::array({"one problem"}));
}

// An ingest that fails after it has changed the state, as one running out
// of memory half-way would: the first `ingest_failures` calls throw.
std::atomic<int> ingest_failures{0};

// The real ingest runs first, so the state has already changed when the throw comes. fetch_sub
// returns the old value: starting from 1, the first call sees 1 and throws, the second sees 0 and
// returns. The counter then goes below zero, so a test must set it anew before use.
IngestResult ingest_then_fail(const IngestContext& ctx, State& state, Sample sample, TickTime tick) {
  IngestResult result = ingest_sample(ctx, state, std::move(sample), tick);
  if (ingest_failures.fetch_sub(1) > 0) throw std::bad_alloc();
  return result;
}

TEST(CollectorTick, AFailedIngestLeavesTheStateMutexFreeAndTheDocumentPublished) {
  Fixture f(std::make_unique<FakeSource>());
  std::shared_ptr<const std::string> initial = f.shared->published();
  ingest_failures = 1;
  // Unlike a throw from the source, which becomes an error text in the snapshot, a throw from the
  // ingest leaves collector_tick.
  EXPECT_THROW(collector_tick(*f.shared, ingest_then_fail), std::bad_alloc);
  // Two things are checked at once: the lock was released during unwinding, and the changes made
  // before the throw are still in the state.
  EXPECT_TRUE(f.shared->try_with_state([](State& s) { EXPECT_TRUE(s.ingest.started); }));
  // The same pointer means that the failed tick published nothing and readers keep the previous
  // document.
  EXPECT_EQ(f.shared->published(), initial);
  collector_tick(*f.shared, ingest_then_fail);
  EXPECT_GT(f.published()["ts"].get<double>(), 0.0);
}

TEST(CollectorLoop, WhatEscapesATickIsAnErrorEventAndTheNextTickFollows) {
  Fixture f(std::make_unique<FakeSource>(nullptr, 3), 0.2);
  // Set before the thread starts, so that its very first tick is the one that fails.
  ingest_failures = 1;
  ASSERT_TRUE(spawn_collector(f.shared, ingest_then_fail));
  // Once the third sample has begun, the second tick has published.
  ASSERT_EQ(f.source->wait_for(3, 20.0).size(), 3u);
  json errors = json::array();
  // Filtered by level because a first ingest also logs an info event that monitoring has started.
  for (const json& e : json::parse(f.events->events_json(0).value())) {
    if (e["level"] == "error") errors.push_back(e);
  }
  ASSERT_EQ(errors.size(), 1u) << errors.dump();
  EXPECT_EQ(errors[0]["kind"], "system");
  EXPECT_EQ(errors[0]["msg"], "collector error: std::bad_alloc");
  EXPECT_GT(f.published()["ts"].get<double>(), 0.0);
}

TEST(RunAutoActions, RunInOrderUnlockedThenStampSteeredStations) {
  TempDir dir;
  const std::string log = dir.file("calls.log");
  // Records its arguments, then takes a while, as a real command may.
  std::string cli = dir.write("hostapd_cli", "#!/bin/sh\necho \"$*\" >> '" + log + "'\nsleep 0.3\necho OK\n", 0755);

  ControlContext control;
  control.allow_control = true;
  control.hostapd.cli = cli;
  Fixture f(std::make_unique<FakeSource>(), 2.0, control);

  const std::vector<std::string> macs = {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"};
  std::vector<AutoAction> actions;
  for (const std::string& mac : macs) {
    actions.push_back(AutoAction{"auto-steer", Btm{"wlan0", mac, "02:00:00:00:00:03,0x0,131,5,9"}});
  }

  std::atomic<bool> done{false};
  std::atomic<int> locked_while_running{0};
  // Tries the state mutex about every 20 ms while the commands run. Two commands of 0.3 s leave
  // time for roughly 30 tries, so more than three successes show that the mutex is not held
  // throughout. The counter counts successful locks.
  std::thread probe([&] {
    while (!done) {
      if (f.shared->try_with_state([](State&) {})) ++locked_while_running;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  double before = wall_now();
  run_auto_actions(*f.shared, actions, macs);
  // Must come before the join, or the probe would loop forever.
  done = true;
  probe.join();

  EXPECT_GT(locked_while_running.load(), 3);
  auto calls = testing::read_file(log);
  ASSERT_TRUE(calls.has_value());
  // If the first address were missing, find would give npos, the largest value, and this would
  // fail. That is why just the second address needs its own check below.
  EXPECT_LT(calls->find(macs[0]), calls->find(macs[1]));
  EXPECT_NE(calls->find(macs[1]), std::string::npos);
  f.shared->with_state([&](const State& s) {
    for (const std::string& mac : macs) {
      ASSERT_EQ(s.steer.last_steer.count(mac), 1u);
      // Stamped only after both commands (at least 0.3 s each) had finished.
      EXPECT_GE(s.steer.last_steer.at(mac), before + 0.55);
    }
  });
  EXPECT_GE(f.events->size(), 2u);
}

TEST(CollectorPause, RestsForTheRestOfTheIntervalButAtLeastAFifthOfASecond) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double interval, elapsed, want;
  };
  // The pause is the interval minus the elapsed time, raised to 0.2 when less is left: 2.0 - 0.5
  // gives 1.5, while 2.0 - 1.9 leaves 0.1 and becomes 0.2. Huge and infinite intervals must come
  // through unchanged.
  const Case cases[] = {
      {2.0, 0.5, 1.5}, {2.0, 3.0, 0.2}, {2.0, 1.9, 0.2}, {0.2, 0.0, 0.2}, {1e300, 1.0, 1e300}, {inf, 5.0, inf},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(collector_pause(c.interval, c.elapsed), c.want) << c.interval;
  // NaN has no usable order, so it must end in the minimum rest instead of a NaN wait.
  EXPECT_EQ(collector_pause(std::nan(""), 0.0), 0.2);
}

// Turns n start times into n - 1 distances. Starting at index 1 keeps the loop valid for an empty
// list, which gives no gaps.
std::vector<double> gaps(const std::vector<double>& starts) {
  std::vector<double> out;
  for (size_t i = 1; i < starts.size(); ++i) out.push_back(starts[i] - starts[i - 1]);
  return out;
}

TEST(CollectorLoop, NextTickStartsOneIntervalAfterTheLastBegan) {
  Fixture f(std::make_unique<FakeSource>(nullptr, 4), 0.5);
  ASSERT_TRUE(spawn_collector(f.shared));
  std::vector<double> starts = f.source->wait_for(4, 20.0);
  ASSERT_EQ(starts.size(), 4u);
  for (double g : gaps(starts)) {
    // The lower bound sits just under the 0.5 s interval; the upper one is wide so that a busy
    // machine does not fail the test.
    EXPECT_GE(g, 0.45);
    EXPECT_LE(g, 3.0);
  }
}

TEST(CollectorLoop, SlowTickIsFollowedByTheShortRest) {
  auto slow = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return Sample{};
  };
  // The interval of 0.3 s is already used up by 0.6 s of sampling, so the minimum rest decides the
  // gap.
  Fixture f(std::make_unique<FakeSource>(slow, 3), 0.3);
  ASSERT_TRUE(spawn_collector(f.shared));
  std::vector<double> starts = f.source->wait_for(3, 20.0);
  ASSERT_EQ(starts.size(), 3u);
  for (double g : gaps(starts)) {
    EXPECT_GE(g, 0.78);  // 0.6 s of sampling + 0.2 s of rest
    EXPECT_LE(g, 4.0);
  }
}

// Looks through the threads of this process under /proc. The kernel ends the comm text with a
// newline, so the name is compared with one added. Linux keeps at most 15 characters of a thread
// name, so a longer one would not match.
bool thread_named(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    auto comm = testing::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (comm && *comm == name + "\n") found = true;
  }
  closedir(d);
  return found;
}

TEST(CollectorLoop, InfiniteIntervalTicksOnceAndKeepsTheThread) {
  Fixture f(std::make_unique<FakeSource>(), std::numeric_limits<double>::infinity());
  ASSERT_TRUE(spawn_collector(f.shared));
  ASSERT_EQ(f.source->wait_for(1, 20.0).size(), 1u);
  // Longer than three minimum rests of 0.2 s, so a loop that mishandled infinity and fell back to
  // the short rest would have sampled again by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(f.source->wait_for(2, 0).size(), 1u);
  EXPECT_TRUE(thread_named("collector"));
  EXPECT_EQ(f.published()["host"], "ap-test");
}

}  // namespace
}  // namespace corvane
