#include "sources_hostapd.h"

#include <gtest/gtest.h>

#include <chrono>

#include "sources_fixture.h"

namespace corvane {
namespace {

TEST(HostapdStatus, KeepsOnlyWantedKeysTrimmedLastOneWins) {
  HostapdStatus got = parse_hostapd_status(
      "state=ENABLED\n"
      "phy=phy1\n"
      "freq=5180\r\n"
      " channel=36\n"            // a blank before the key makes it another key
      "cac_time_left_seconds=  42 \n"
      "ieee80211be=\n"
      "Channel=40\n"             // keys are case-sensitive
      "no equals sign\n"
      "freq=5200\n"              // the later line wins
      "cac_time_seconds=60=x");  // last line without a line feed; "=" in the value
  // Both channel lines are gone, one for its leading blank and one for its capital letter. A
  // wanted key with nothing after the equals sign stays, with an empty value.
  HostapdStatus want = {{"cac_time_left_seconds", "42"},
                        {"cac_time_seconds", "60=x"},
                        {"freq", "5200"},
                        {"ieee80211be", ""},
                        {"state", "ENABLED"}};
  EXPECT_EQ(got, want);
  // Keys ascending, whatever order the lines came in.
  EXPECT_EQ(got.begin()->first, "cac_time_left_seconds");
}

TEST(HostapdStatus, LineParser) {
  // `want` is empty for a line that must be ignored. White space is trimmed from the value only,
  // so "freq =2437" has the key "freq " and is not recognised.
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"freq=2437", std::pair{"freq", "2437"}},
      {"state=\tDFS \u00a0", std::pair{"state", "DFS"}},  // Unicode white space too
      {"freq =2437", std::nullopt},
      {"ssid[0]=x", std::nullopt},
      {"", std::nullopt},
      {"=5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hostapd_line(c.line), c.want) << c.line;
}

TEST(HostapdStatus, ReadsThroughTheToolWithControlDirectory) {
  testing::SourceFixture fx;
  // The second setting is the control directory, which is passed to the tool as "-p"; without a
  // value the option is left out.
  HostapdSettings settings{fx.hostapd_cli(), std::string("/run/hostapd")};
  auto got = read_hostapd_status(settings, "ap-mld0");
  ASSERT_TRUE(got.has_value()) << got.error();
  // Values stay text, so an answer that is not a number passes through unchanged.
  EXPECT_EQ(got->at("cac_time_left_seconds"), "N/A");
  EXPECT_EQ(got->at("ieee80211be"), "1");
  EXPECT_FALSE(got->contains("phy"));

  // Output without any wanted key is an empty map, not a failure.
  fx.write_data("wlan9.status.txt", "bss[0]=wlan9\n");
  auto empty = read_hostapd_status(settings, "wlan9");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(HostapdStatus, AnMloLinkAnswersOnItsOwnSocket) {
  testing::SourceFixture fx;
  fx.load_data(testing::system_data_set("mld_dfs"));
  HostapdSettings settings{fx.hostapd_cli(), std::string("/run/hostapd")};
  // The third argument is the link id, which becomes "-l 2" on the command line.
  auto got = read_hostapd_status(settings, "ap-mld0", 2);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->at("freq"), "6135");
  EXPECT_EQ(got->at("state"), "ENABLED");
  // Exactly one run is expected: the link is asked directly, without a query to the interface
  // itself beforehand.
  EXPECT_EQ(fx.hostapd_runs(), std::vector<std::string>{"-p /run/hostapd -i ap-mld0 -l 2 status"});

  // Link 3 has no answer in this data set. The error must name the very command, so that failures
  // of different links can be told apart.
  auto missing = read_hostapd_status(settings, "ap-mld0", 3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with(fx.hostapd_cli() + " -p /run/hostapd -i ap-mld0 -l 3 status: "))
      << missing.error();
}

TEST(HostapdStatus, FailureIsTheRunnerText) {
  testing::SourceFixture fx;
  HostapdSettings settings{fx.hostapd_cli(), std::nullopt};
  auto got = read_hostapd_status(settings, "wlan7");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), fx.hostapd_cli() +
                             " -i wlan7 status: Failed to connect to hostapd - wpa_ctrl_open: No such file or "
                             "directory");
}

TEST(HostapdStatus, HungToolIsAbandonedAfterThreeSeconds) {
  // The tool sleeps for 30 seconds, far beyond the reader's own limit.
  testing::SourceFixture fx({}, {"SYSOURCE_HOSTAPD_SLEEP=30"});
  auto start = std::chrono::steady_clock::now();
  auto got = read_hostapd_status(HostapdSettings{fx.hostapd_cli(), std::nullopt}, "wlan0");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().ends_with(": timed out")) << got.error();
  // The lower bound shows that the reader did wait for its limit of about three seconds; the upper
  // one lies below 30, so it did not wait for the tool to finish.
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 20.0);
}

TEST(HostapdStatuses, AnswersInTheOrderAsked) {
  testing::SourceFixture fx;
  fx.load_data(testing::system_data_set("mld_dfs"));
  HostapdSettings settings{fx.hostapd_cli(), std::nullopt};
  // The query that fails stands in the middle, so an answer that moved up or was dropped would
  // show in the third place.
  const std::vector<HostapdQuery> queries = {{"ap-mld0", 2}, {"wlan7", std::nullopt}, {"wlan0", std::nullopt}};
  auto answers = read_hostapd_statuses(settings, queries, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].status) << answers[0].status.error();
  EXPECT_EQ(answers[0].status->at("freq"), "6135");
  ASSERT_FALSE(answers[1].status);
  // The tool answered with an error of its own in time. `timed_out` is kept for queries that the
  // deadline ended.
  EXPECT_FALSE(answers[1].timed_out);
  EXPECT_TRUE(answers[1].status.error().starts_with(fx.hostapd_cli() + " -i wlan7 status: Failed to connect"));
  ASSERT_TRUE(answers[2].status) << answers[2].status.error();
  EXPECT_EQ(answers[2].status->at("channel"), "6");
}

// A hung tool: a bounded number of queries at a time, all of them ended by
// the one deadline, and those it leaves no time for are not asked at all.
TEST(HostapdStatuses, AHungToolCostsOneDeadline) {
  testing::SourceFixture fx({}, {"SYSOURCE_HOSTAPD_SLEEP=60"});
  HostapdSettings settings{fx.hostapd_cli(), std::nullopt};
  std::vector<HostapdQuery> queries;
  // Two more queries than may run together, with link ids counting from 0, so that the index of an
  // answer is also its link id in the error text below.
  for (uint32_t link = 0; link < HOSTAPD_QUERIES_AT_ONCE + 2; ++link) queries.push_back({"ap-mld0", link});
  const auto start = std::chrono::steady_clock::now();
  auto answers = read_hostapd_statuses(settings, queries, start + std::chrono::seconds(2));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(answers.size(), queries.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_FALSE(answers[i].status);
    EXPECT_TRUE(answers[i].timed_out);
    EXPECT_EQ(answers[i].status.error(),
              fx.hostapd_cli() + " -i ap-mld0 -l " + std::to_string(i) + " status: timed out");
  }
  // Only the first batch ever started the tool. The two queries left over carry the same error
  // text although no process was run for them.
  EXPECT_EQ(fx.hostapd_runs().size(), HOSTAPD_QUERIES_AT_ONCE);
  EXPECT_GE(took, 1.9);
  // One deadline covers all queries: a second batch with its own time, or a wait for the 60-second
  // sleep, would take longer than the two seconds granted, and the latter would break this bound.
  EXPECT_LT(took, 10.0);
}

}  // namespace
}  // namespace corvane
