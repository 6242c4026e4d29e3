// The daemon ends with _exit, past the leak checker's own run at exit; in a
// sanitizer build it runs the check itself before. A block lost by a
// preloaded library shows that the check runs and fails the process.
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace corvane {
namespace {

using testing::run_program;

#ifndef CORVANE_LEAKY_PRELOAD
#define CORVANE_LEAKY_PRELOAD ""
#endif

TEST(LeakCheck, SanitizerBuildReportsLeaksAtTheEndOfTheProcess) {
  const std::string preload = CORVANE_LEAKY_PRELOAD;
  if (preload.empty()) GTEST_SKIP() << "the leak checker is built only into sanitizer builds";
  testing::RunOptions clean;
  clean.env = {{"ASAN_OPTIONS", "detect_leaks=1"}};
  auto ok = run_program(testing::corvane_bin(), {"--demo", "--once"}, clean);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err.find("LeakSanitizer"), std::string::npos) << ok.err;

  testing::RunOptions leaky = clean;
  // The preloaded library comes before the sanitizer's runtime in the list of
  // libraries; that is fine for this test.
  leaky.env = {{"ASAN_OPTIONS", "detect_leaks=1:verify_asan_link_order=0"}, {"LD_PRELOAD", preload}};
  auto lost = run_program(testing::corvane_bin(), {"--demo", "--once"}, leaky);
  EXPECT_NE(lost.status, 0) << lost.err;
  EXPECT_NE(lost.err.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << lost.err;
  EXPECT_NE(lost.err.find("leak_one_block"), std::string::npos) << lost.err;
}

}  // namespace
}  // namespace corvane
