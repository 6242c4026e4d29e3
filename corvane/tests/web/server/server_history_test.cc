// "/api/history" with a key filter, through the real listener.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "history.h"
#include "http_client.h"
#include "server.h"
#include "server_fixture.h"
#include "testutil.h"

namespace corvane {
namespace {

using nlohmann::json;
using Keys = std::optional<std::vector<std::string>>;

TEST(KeysParam, SplitsTheFirstKeysItemAtCommas) {
  struct Case {
    const char* query;
    Keys want;
  } cases[] = {
      {"", std::nullopt},
      {"tier=1h", std::nullopt},
      {"keys", std::nullopt},
      {"Keys=agg:", std::nullopt},
      {"keys=", Keys{std::vector<std::string>{}}},
      {"keys=,,", Keys{std::vector<std::string>{}}},
      {"keys=agg:", Keys{{"agg:"}}},
      {"keys=agg:,chan:", Keys{{"agg:", "chan:"}}},
      {"keys=agg:,,chan:,", Keys{{"agg:", "chan:"}}},
      {"tier=1m&keys=sta:02:00:00:00:00:01:", Keys{{"sta:02:00:00:00:00:01:"}}},
      {"keys=agg%3A%2Cchan%3a", Keys{{"agg:", "chan:"}}},
      {"keys=100%25,%zz,%4", Keys{{"100%", "%zz", "%4"}}},
      {"keys=a&keys=b", Keys{{"a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_param(c.query), c.want) << c.query;
}

TEST(PointsParam, TakesTheFirstSinceItemWhenItIsAFiniteNumber) {
  struct Case {
    const char* query;
    std::optional<double> since;
  } cases[] = {
      {"", std::nullopt},
      {"since", std::nullopt},
      {"since=", std::nullopt},
      {"since=abc", std::nullopt},
      {"since=nan", std::nullopt},
      {"since=inf", std::nullopt},
      {"Since=5", std::nullopt},
      {"since=1767225599.3", 1767225599.3},
      {"keys=agg:&since=-2.5e1&since=7", -25.0},
      {"tier=1m&since=0", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(points_param(c.query).since, c.since) << c.query;
  struct CoverCase {
    const char* query;
    bool cover;
  } covers[] = {
      {"", false},        {"cover", false},          {"cover=0", false},         {"cover=true", false},
      {"Cover=1", false}, {"cover=1", true},         {"tier=1m&cover=1", true}, {"cover=1&cover=0", true},
      {"cover=0&cover=1", false},
  };
  for (const auto& c : covers) EXPECT_EQ(points_param(c.query).cover, c.cover) << c.query;
}

class HistoryRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.shared->with_state([](State& s) {
      for (const char* key : {"agg:5G:tx", "chan:wlan0:5180:busy", "sta:02:00:00:00:00:01:tx", "sta:02:00:00:00:00:02:tx"}) {
        history_record(s.history, key, 1.0, 30.0);
        history_record(s.history, key, 2.0, 4000.0);
      }
    });
  }

  std::vector<std::string> keys_of(const std::string& target) {
    auto reply = server_.request("GET", target);
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << target;
    std::vector<std::string> keys;
    const json doc = json::parse(reply->body);
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    return keys;
  }

  testing::ServerUnderTest server_;
};

TEST_F(HistoryRoute, ListsOnlyTheSeriesUnderTheGivenPrefixes) {
  const std::vector<std::string> all = {"agg:5G:tx", "chan:wlan0:5180:busy", "sta:02:00:00:00:00:01:tx",
                                        "sta:02:00:00:00:00:02:tx"};
  EXPECT_EQ(keys_of("/api/history"), all);
  EXPECT_EQ(keys_of("/api/history?keys=agg:,chan:"), (std::vector<std::string>{"agg:5G:tx", "chan:wlan0:5180:busy"}));
  EXPECT_EQ(keys_of("/api/history?keys=sta:02:00:00:00:00:02:"), (std::vector<std::string>{"sta:02:00:00:00:00:02:tx"}));
  EXPECT_EQ(keys_of("/api/history?tier=1h&keys=sta:"),
            (std::vector<std::string>{"sta:02:00:00:00:00:01:tx", "sta:02:00:00:00:00:02:tx"}));
  EXPECT_EQ(keys_of("/api/history?keys=agg%3A&tier=10m"), (std::vector<std::string>{"agg:5G:tx"}));
  EXPECT_EQ(keys_of("/api/history?tier=1m&keys=agg:,sta:*:*:*:*:*:%2A:tx"),
            (std::vector<std::string>{"agg:5G:tx", "sta:02:00:00:00:00:01:tx", "sta:02:00:00:00:00:02:tx"}));
  EXPECT_TRUE(keys_of("/api/history?keys=").empty());
  EXPECT_TRUE(keys_of("/api/history?tier=1m&keys=nothing").empty());

  // Without keys the answer is the unfiltered one, byte for byte.
  auto plain = server_.request("GET", "/api/history?tier=1h");
  ASSERT_TRUE(plain);
  std::string direct;
  server_.shared->with_state([&](const State& s) { direct = *render_history(s.history, "1h"); });
  EXPECT_EQ(plain->body, direct);
  // The seconds of tier points only when asked for: the first value of a
  // series after the start stands for none, the next for the 3970 s since.
  auto covered = server_.request("GET", "/api/history?tier=1m&keys=agg:&cover=1");
  ASSERT_TRUE(covered);
  EXPECT_EQ(covered->body, R"({"agg:5G:tx":[[30.0,1.0,0.0]]})");
  auto uncovered = server_.request("GET", "/api/history?tier=1m&keys=agg:");
  ASSERT_TRUE(uncovered);
  EXPECT_EQ(uncovered->body, R"({"agg:5G:tx":[[30.0,1.0]]})");
  // Only what is newer than "since", every selected series still listed.
  auto newer = server_.request("GET", "/api/history?keys=agg:,chan:&since=3999.9");
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->body, R"({"agg:5G:tx":[[4000.0,2.0]],"chan:wlan0:5180:busy":[[4000.0,2.0]]})");
  auto empty = server_.request("GET", "/api/history?keys=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "{}");
  // An unknown tier is refused whatever the keys.
  auto bad = server_.request("GET", "/api/history?tier=2h&keys=agg:");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// A year of hourly points in 60 series: an answer of about 12 MB, which
// takes tens of milliseconds to render.
void fill_a_year(Shared& shared) {
  shared.with_state([](State& s) {
    const int64_t now_slot = 500000;
    for (int i = 0; i < 60; ++i) {
      TierSeries& series = s.history.tier_series[2]["sta:02:00:00:00:00:" + std::to_string(10 + i) + ":tx"];
      for (int64_t slot = now_slot - 8760; slot < now_slot; ++slot) {
        series.push_bounded(TierPoint{slot, 1234.567 + static_cast<double>(slot % 97)}, 8760);
      }
    }
  });
}

TEST(HistoryFlood, AbandonedRequestsHoldUpNoOtherClient) {
  testing::ServerUnderTest server;
  fill_a_year(*server.shared);
  // What one render of the year costs on this machine, whatever its speed.
  const auto r0 = std::chrono::steady_clock::now();
  auto one = server.request("GET", "/api/history?tier=1h&n=one");
  const double one_render = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
  ASSERT_TRUE(one && one->status == 200);
  // Each asks a different question and is gone at once.
  for (int i = 0; i < 200; ++i) {
    testing::RawConn c = server.connect();
    ASSERT_TRUE(c.send("GET /api/history?tier=1h&n=" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto events = server.request("GET", "/api/events");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 200);
  // At most the renders the workers had begun before their clients left
  // are waited for, not two hundred of them.
  EXPECT_LT(took, 4 * one_render + 1.0) << "one render took " << one_render << " s";
  auto history = server.request("GET", "/api/history?tier=1h");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->status, 200);
  EXPECT_GT(history->body.size(), size_t{10} << 20);
}

// LAN hosts that ask for large answers and never read them spend the
// budget of large answers; the few kilobytes of another host's events and
// of a history since its last look do not wait for that room.
TEST(HistoryFlood, HeldLargeAnswersHoldUpNoSmallOne) {
  HttpLimits http;
  http.cap_loopback = true;  // loopback addresses stand in for LAN hosts
  AnswerLimits answers;
  answers.max_bytes = size_t{24} << 20;
  testing::ServerUnderTest server(ControlContext{}, http, answers);
  fill_a_year(*server.shared);
  std::vector<testing::RawConn> holders;
  for (int host = 2; host <= 5; ++host) {
    const std::string from = "127.0.0." + std::to_string(host);
    for (int i = 0; i < 2; ++i) {
      holders.push_back(testing::RawConn::tcp_from(server.port(), from.c_str()));
      const std::string ask = "GET /api/history?tier=1h&n=" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
      ASSERT_TRUE(holders.back().send(ask));
    }
  }
  // Two hosts' answers fill the budget (about 12 MB each); the others wait.
  auto answered = [&] {
    return std::count_if(holders.begin(), holders.end(), [](auto& c) { return c.readable_within(0.01); });
  };
  ASSERT_TRUE(testing::RunningProgram::wait_until([&] { return answered() >= 2; }, 10.0));
  const double newest = tier_point_time(499999, 3600.0);
  const std::string small[] = {"/api/events", "/api/history?tier=1h&since=" + std::to_string(newest - 1.0)};
  for (const std::string& target : small) {
    SCOPED_TRACE(target);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = testing::http_request(testing::RawConn::tcp_from(server.port(), "127.0.0.9"), "GET", target);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Far below the ten seconds a wait for room may take.
    EXPECT_LT(took, 5.0);
  }
}

}  // namespace
}  // namespace corvane
