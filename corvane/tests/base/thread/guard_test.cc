// What escapes a thread: reported per cycle, or the end of the process
// with a message, never std::terminate.
#include "guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "named_thread.h"

namespace corvane {
namespace {

TEST(EscapedFrom, GivesTheTextOfWhatEscaped) {
  EXPECT_EQ(escaped_from([] {}), std::nullopt);
  EXPECT_EQ(escaped_from([] { throw std::runtime_error("disk on fire"); }), "disk on fire");
  EXPECT_EQ(escaped_from([] { throw std::bad_alloc(); }), "std::bad_alloc");
  EXPECT_EQ(escaped_from([] { throw 42; }), "unknown exception");
}

// The report of a failed cycle needs memory too: where it fails in turn,
// the failure is dropped and the thread goes on to its next cycle.
TEST(RunCycle, AReportThatFailsInTurnIsDropped) {
  std::vector<std::string> reported;
  EXPECT_TRUE(run_cycle([] {}, [&](std::string& what) { reported.push_back(what); }));
  EXPECT_FALSE(run_cycle([] { throw std::runtime_error("tick failed"); },
                         [&](std::string& what) { reported.push_back(std::move(what)); }));
  EXPECT_FALSE(run_cycle([] { throw std::bad_alloc(); }, [](std::string&) { throw std::bad_alloc(); }));
  EXPECT_EQ(reported, std::vector<std::string>{"tick failed"});
}

TEST(SpawnThreadDeathTest, WhatEscapesABodyEndsTheProcessWithAMessage) {
  auto run = [] {
    auto t = spawn_thread("tester", [] { throw std::runtime_error("boom"); });
    if (t) t->join();
    // Not reached: the thread ends the process first.
    _exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(STATUS_THREAD_FAILED), "corvane: thread tester failed: boom");
}

// The last step runs after the message, so that what it may take (ending
// children) never delays the reason.
TEST(SpawnThreadDeathTest, TheLastStepRunsAfterTheMessage) {
  auto run = [] {
    set_fatal_last_step([]() noexcept { std::fputs("last step ran\n", stderr); });
    auto t = spawn_thread("tester", [] { throw std::runtime_error("boom"); });
    if (t) t->join();
    _exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(STATUS_THREAD_FAILED), "failed: boom.*last step ran");
}

}  // namespace
}  // namespace corvane
