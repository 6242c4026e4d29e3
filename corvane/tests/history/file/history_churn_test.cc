// A year of client churn: phones that come for a few minutes and never
// return must not grow the history, its file or its answers without end.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "history.h"
#include "history_file.h"

namespace corvane {
namespace {

std::string mac_of(uint64_t n) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>((n >> 32) & 0xff),
                static_cast<unsigned>((n >> 24) & 0xff), static_cast<unsigned>((n >> 16) & 0xff),
                static_cast<unsigned>((n >> 8) & 0xff), static_cast<unsigned>(n & 0xff));
  return buf;
}

struct Footprint {
  size_t client_series = 0;  // tier series of clients, all tiers
  size_t other_series = 0;   // band totals and channels
  size_t clients = 0;        // distinct clients with tier data
  size_t tier_bytes = 0;     // ring buffers of every tier series
  size_t open_buckets = 0;
  size_t file_bytes = 0;
  size_t hour_answer_bytes = 0;
};

Footprint footprint(const HistoryState& h) {
  Footprint f;
  std::set<std::string> clients;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    for (const auto& [key, ring] : h.tier_series[i]) {
      f.tier_bytes += ring.buffer_bytes();
      if (client_of(key).empty()) {
        ++f.other_series;
      } else {
        ++f.client_series;
        clients.insert(std::string(client_of(key)));
      }
    }
    f.open_buckets += h.tier_open[i].size();
  }
  f.clients = clients.size();
  File file;
  file.tiers = tiers_for_file(h);
  f.file_bytes = render_history_file(file).size();
  f.hour_answer_bytes = render_history(h, "1h")->size();
  return f;
}

// A thousand new addresses a day, in groups of twenty that stay for three
// minutes, for a year. Each minute records what the ingest records of a
// client (its transmit and receive rates), the band totals and the
// channel's load, then ages the history as the ingest does every tick; the
// clock is the times handed in.
TEST(ClientChurn, AYearOfPassingPhonesKeepsTheHistoryBounded) {
  HistoryState h;
  const double start = 1700000000.0;
  constexpr int DAY_NAMES = 365;
  constexpr int kGroupsPerDay = 50;
  constexpr int kGroupSize = 20;
  uint64_t next_mac = 1;
  Footprint at_quarter;
  for (int day = 0; day < DAY_NAMES; ++day) {
    for (int g = 0; g < kGroupsPerDay; ++g) {
      const double arrival = start + day * 86400.0 + g * (86400.0 / kGroupsPerDay);
      const uint64_t first = next_mac;
      next_mac += kGroupSize;
      for (int minute = 0; minute < 3; ++minute) {
        const double now = arrival + 60.0 * minute;
        double total = 0.0;
        for (int k = 0; k < kGroupSize; ++k) {
          const std::string stem = "sta:" + mac_of(first + k);
          history_record(h, stem + ":tx", 1.5 * (k + 1), now);
          history_record(h, stem + ":rx", 0.5 * (k + 1), now);
          live_push(h, stem + ":sig", -50.0 - k, now);
          total += 2.0 * (k + 1);
        }
        history_record(h, "agg:5G:tx", total, now);
        history_record(h, "agg:5G:rx", total / 4, now);
        history_record(h, "chan:wlan0:5180:busy", 20.0 + g % 7, now);
        age_history(h, now, 600.0);
      }
    }
    if (day == DAY_NAMES / 4) at_quarter = footprint(h);
  }
  const Footprint end = footprint(h);

  EXPECT_EQ(next_mac - 1, uint64_t{DAY_NAMES} * kGroupsPerDay * kGroupSize);
  EXPECT_LE(end.clients, MAX_CLIENT_HISTORY);
  EXPECT_LE(h.client_seen.size(), MAX_CLIENT_HISTORY);
  EXPECT_LE(end.client_series, 2 * TIERS.size() * MAX_CLIENT_HISTORY);
  // Nothing grows with the days once the bound is reached.
  EXPECT_LE(end.client_series, at_quarter.client_series);
  EXPECT_LE(end.open_buckets, at_quarter.open_buckets + 16);
  EXPECT_LT(end.tier_bytes, 4u << 20);
  EXPECT_LT(end.file_bytes, 2u << 20);
  EXPECT_LT(end.hour_answer_bytes, 1u << 20);
  // The band totals and the channel's series are never dropped: they hold
  // the whole year in the hourly tier.
  ASSERT_TRUE(h.tier_series[2].contains("agg:5G:tx"));
  EXPECT_GT(h.tier_series[2].at("agg:5G:tx").size(), 360u * 20);
  EXPECT_GT(end.other_series, 0u);
  // The clients kept are the latest ones.
  EXPECT_TRUE(h.tier_series[0].contains("sta:" + mac_of(next_mac - 1) + ":tx"));
  EXPECT_FALSE(h.tier_series[2].contains("sta:" + mac_of(1) + ":tx"));
  std::printf("after a year: %zu clients, %zu client series, %zu other series, %zu KiB of tier points, "
              "history file %zu KiB, 1h answer %zu KiB\n",
              end.clients, end.client_series, end.other_series, end.tier_bytes / 1024, end.file_bytes / 1024,
              end.hour_answer_bytes / 1024);
}

// Clients that hold tier data keep it while they are active; a newcomer
// takes the place of the one idle the longest, once that one has been idle
// for CLIENT_IDLE_S. Nothing that is not a client is ever dropped.
TEST(ClientChurn, NewcomersReplaceOnlyIdleClients) {
  HistoryState h;
  h.max_clients = 3;
  const std::string a = "sta:02:00:00:00:00:0a", b = "sta:02:00:00:00:00:0b", c = "sta:02:00:00:00:00:0c",
                    d = "sta:02:00:00:00:00:0d";
  for (const std::string& k : {a, b, c}) history_record(h, k + ":tx", 1.0, 1000.0);
  history_record(h, "agg:5G:tx", 1.0, 1000.0);
  history_record(h, "chan:wlan0:5180:busy", 1.0, 1000.0);

  // Everybody is active: the newcomer's values go to the live series only.
  history_record(h, d + ":tx", 5.0, 1100.0);
  EXPECT_FALSE(h.tier_open[0].contains(d + ":tx"));
  EXPECT_TRUE(h.live_series.contains(d + ":tx"));
  EXPECT_FALSE(h.client_seen.contains(d));

  // c falls idle; a and b stay.
  for (const std::string& k : {a, b}) history_record(h, k + ":tx", 2.0, 1550.0);
  history_record(h, d + ":tx", 5.0, 1590.0);  // c idle for 590 s: not yet
  EXPECT_FALSE(h.client_seen.contains(d));
  history_record(h, d + ":tx", 5.0, 1610.0);  // 610 s: c makes room
  EXPECT_TRUE(h.client_seen.contains(d));
  EXPECT_FALSE(h.client_seen.contains(c));
  EXPECT_EQ(h.client_seen.size(), 3u);
  for (size_t i = 0; i < TIERS.size(); ++i) {
    EXPECT_FALSE(h.tier_open[i].contains(c + ":tx"));
    EXPECT_TRUE(h.tier_open[i].contains(d + ":tx"));
    EXPECT_TRUE(h.tier_open[i].contains(a + ":tx"));
    EXPECT_TRUE(h.tier_open[i].contains("agg:5G:tx"));
    EXPECT_TRUE(h.tier_open[i].contains("chan:wlan0:5180:busy"));
  }
  // A slot of a's finishes into the tiers as usual.
  history_record(h, a + ":tx", 3.0, 5000.0);
  EXPECT_TRUE(h.tier_series[0].contains(a + ":tx"));
}

// After a restore the clients are found in the tiers again and bounded,
// the most recently recorded kept.
TEST(ClientChurn, RestoredClientsAreCountedAndBounded) {
  HistoryState h;
  for (int c = 0; c < 6; ++c) {
    const std::string stem = "sta:02:00:00:00:00:0" + std::to_string(c);
    history_record(h, stem + ":tx", 1.0, 1000.0 + 700.0 * c);
    history_record(h, stem + ":tx", 2.0, 9000.0 + 700.0 * c);  // finishes a slot in every tier
  }
  history_record(h, "agg:5G:tx", 1.0, 10.0);
  history_record(h, "agg:5G:tx", 1.0, 9000.0);
  EXPECT_EQ(h.client_seen.size(), 6u);

  HistoryState restored;
  restored.tier_series = h.tier_series;
  restored.tier_open = h.tier_open;
  restored.max_clients = 2;
  track_clients(restored);
  EXPECT_EQ(restored.client_seen.size(), 6u);
  bound_client_history(restored);
  EXPECT_EQ(restored.client_seen.size(), 2u);
  for (size_t i = 0; i < TIERS.size(); ++i) {
    EXPECT_FALSE(restored.tier_series[i].contains("sta:02:00:00:00:00:03:tx"));
    EXPECT_FALSE(restored.tier_open[i].contains("sta:02:00:00:00:00:03:tx"));
    EXPECT_TRUE(restored.tier_series[i].contains("sta:02:00:00:00:00:05:tx"));
    EXPECT_TRUE(restored.tier_series[i].contains("agg:5G:tx"));
  }

  EXPECT_EQ(client_of("sta:02:00:00:00:00:05:tx"), "sta:02:00:00:00:00:05");
  EXPECT_EQ(client_of("sta:02:00:00:00:00:05:l1:tx"), "sta:02:00:00:00:00:05:l1");
  EXPECT_EQ(client_of("agg:5G:tx"), "");
  EXPECT_EQ(client_of("sta:"), "");
  EXPECT_EQ(client_of("sta:x"), "");
}

}  // namespace
}  // namespace corvane
