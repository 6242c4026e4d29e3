/*
 * Checks the event log through its JSON output, which is what a polling client would receive.
 * Events go in through push_event and come out of events_json, whose argument is the last id the
 * client has seen. The tests pin down the numbering, the limit on held events, the shortening of
 * long messages, the exact rendering, and the behaviour with several writers at once.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "util.h"

namespace corvane {
namespace {

using nlohmann::json;

// Uses at(), so an event without an id throws and fails the test instead of yielding a made-up
// value.
std::vector<uint64_t> ids_of(const std::string& body) {
  std::vector<uint64_t> ids;
  for (const auto& e : json::parse(body)) ids.push_back(e.at("id").get<uint64_t>());
  return ids;
}

TEST(EventLog, EmptyLogRendersEmptyArray) {
  EventLog log;
  EXPECT_EQ(log.events_json(0).value(), "[]");
  EXPECT_EQ(log.last_id(), 0u);
}

TEST(EventLog, IdsStartAtOneAndSinceSelectsNewer) {
  EventLog log;
  for (int i = 0; i < 5; ++i) push_event(log, "info", "system", "e" + std::to_string(i));
  EXPECT_EQ(log.last_id(), 5u);
  EXPECT_EQ(ids_of(log.events_json(0).value()), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // The argument is exclusive: 5 excludes event 5 itself, 4 returns it, and an id beyond the
  // newest gives an empty array, not an error.
  EXPECT_EQ(log.events_json(5).value(), "[]");
  EXPECT_EQ(ids_of(log.events_json(4).value()), std::vector<uint64_t>{5});
  EXPECT_EQ(log.events_json(1000).value(), "[]");
}

TEST(EventLog, RingKeepsNewest500) {
  EventLog log;
  for (int i = 0; i < 500; ++i) push_event(log, "info", "station", "x");
  std::vector<uint64_t> all = ids_of(log.events_json(0).value());
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), 500u);

  push_event(log, "warn", "dfs", "the 501st");
  all = ids_of(log.events_json(0).value());
  ASSERT_EQ(all.size(), 500u);
  // The 501st event pushes out id 1. The others keep their numbers, so a client's last seen id
  // stays meaningful after old events are dropped.
  EXPECT_EQ(all.front(), 2u);
  EXPECT_EQ(all.back(), 501u);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[i - 1] + 1);
  // A client far behind simply receives everything still held.
  EXPECT_EQ(ids_of(log.events_json(1).value()).size(), 500u);
  EXPECT_EQ(log.size(), 500u);
}

// A message quoting an outside text without bound keeps its start and
// its end; one within the bound is kept byte for byte.
TEST(EventLog, LongMessagesKeepTheirStartAndEnd) {
  EventLog log;
  // Two brackets around MESSAGE_MAX - 2 letters make exactly MESSAGE_MAX bytes, the longest
  // message that must stay untouched.
  std::string fits = "<" + std::string(EventLog::MESSAGE_MAX - 2, 'f') + ">";
  push_event(log, "warn", "system", fits);
  push_event(log, "warn", "system", "iw dev wlan0 station dump: " + std::string(20u << 20, 'x') + " the end");
  json evs = json::parse(log.events_json(0).value());
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["msg"], fits);
  const std::string cut = evs[1]["msg"];
  // The 40 bytes above the limit leave room for the marker that replaces the middle.
  EXPECT_LT(cut.size(), EventLog::MESSAGE_MAX + 40);
  // rfind with position 0 can match at the very start only, so this is a prefix test.
  EXPECT_EQ(cut.rfind("iw dev wlan0 station dump: xxx", 0), 0u);
  EXPECT_TRUE(cut.ends_with("xxx the end"));
  EXPECT_NE(cut.find(" bytes cut ...] "), std::string::npos);
}

TEST(EventLog, ObjectsHaveKeysInOrderAndEscapedMessages) {
  EventLog log;
  // The literal is split after \x07 because a hex escape takes in all hex digits that follow, and
  // the "e" of "end" is one.
  std::string nasty = "quote\"backslash\\newline\ntab\tbell\x07" "end";
  double before = wall_now();
  push_event(log, "error", "control", nasty);
  double after = wall_now();

  std::string body = log.events_json(0).value();
  // Compact and in declaration order.
  EXPECT_EQ(body.rfind("[{\"id\":1,\"ts\":", 0), 0u) << body;
  size_t p_level = body.find("\"level\":\"error\"");
  size_t p_kind = body.find("\"kind\":\"control\"");
  size_t p_msg = body.find("\"msg\":");
  EXPECT_LT(body.find("\"ts\":"), p_level);
  EXPECT_LT(p_level, p_kind);
  EXPECT_LT(p_kind, p_msg);
  // The message has no spaces and its control characters must be escaped, so any raw blank,
  // newline, tab or bell here would mean loose formatting or a missed escape.
  EXPECT_EQ(body.find_first_of(" \n\t\x07"), std::string::npos) << body;

  json doc = json::parse(body);
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["msg"], nasty);
  EXPECT_GE(doc[0]["ts"].get<double>(), before);
  EXPECT_LE(doc[0]["ts"].get<double>(), after);
}

TEST(EventLog, ConcurrentWritersGetDistinctAscendingIds) {
  auto log = event_log_new();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The handle is captured by value, so each writer shares ownership of the log while it runs.
    writers.emplace_back([log] {
      for (int i = 0; i < 200; ++i) push_event(*log, "info", "kernel", "line");
    });
  }
  std::string seen;
  for (int i = 0; i < 50; ++i) seen = log->events_json(0).value();  // readers alongside
  for (auto& w : writers) w.join();
  EXPECT_EQ(log->last_id(), 800u);
  std::vector<uint64_t> ids = ids_of(log->events_json(0).value());
  ASSERT_EQ(ids.size(), 500u);
  // Four writers of 200 events make 800 ids. The newest 500 are held, so the first one left is 800
  // - 500 + 1 = 301.
  EXPECT_EQ(ids.front(), 301u);
  EXPECT_EQ(ids.back(), 800u);
  EXPECT_TRUE(json::accept(seen));  // every intermediate rendering is a complete document
}

}  // namespace
}  // namespace corvane
