/*
 * Checks how threads share the daemon's state: a published text handed out by shared pointer, a
 * lock entered through callbacks, and helpers that render, copy or merge the history. Each test
 * builds its own Shared, fills it inside with_state, calls the helper after that callback has
 * returned, and then inspects the result.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

TEST(Published, ReadersKeepTheTextTheyTookAcrossAReplacement) {
  Shared shared;
  EXPECT_EQ(shared.published(), nullptr);
  shared.publish(std::make_shared<const std::string>("first"));
  // This pointer shares ownership of the first text, so the next publish can neither free nor
  // change what the reader holds.
  std::shared_ptr<const std::string> held = shared.published();
  shared.publish(std::make_shared<const std::string>("second"));
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(*shared.published(), "second");
}

TEST(TryWithState, RefusesWhileAnotherThreadHoldsTheLock) {
  Shared shared;
  // Without this success on a free lock, a try_with_state that refused every call would pass too.
  EXPECT_TRUE(shared.try_with_state([](State&) {}));
  bool refused = false;
  shared.with_state([&](State&) {
    // The attempt needs a second thread because this one already holds the lock. Joining inside
    // the callback keeps the lock held until the attempt has ended, and makes the write to refused
    // visible here.
    std::thread other([&] { refused = !shared.try_with_state([](State&) {}); });
    other.join();
  });
  EXPECT_TRUE(refused);
}

// What "/api/history" lists for each tier and key filter, against the same
// history rendered directly.
TEST(HistoryJson, FiltersByKeyPrefixOnTheLiveViewAndEveryTier) {
  Shared shared;
  // The ":01:tx" key is recorded before ":01:l1:tx" but sorts after it, so the expected lists also
  // pin the order by key.
  const char* keys[] = {"agg:5G:tx", "agg:6G:rx", "chan:wlan0:5180:busy", "sta:aa:bb:cc:dd:ee:01:tx",
                        "sta:aa:bb:cc:dd:ee:01:l1:tx", "sta:aa:bb:cc:dd:ee:02:rx"};
  shared.with_state([&](State& s) {
    for (const char* k : keys) {
      history_record(s.history, k, 1.5, 30.0);
      // With steps of 60, 600 and 3600 s, 30 s falls in slot 0 of each tier and 4000 s in slots
      // 66, 6 and 1.
      history_record(s.history, k, 2.5, 4000.0);  // finishes the first slot of every tier
    }
  });
  using Prefixes = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    // No list lets every key through, while an empty list lets none through.
    Prefixes prefixes;
    std::vector<std::string> want;  // keys listed, in order
  };
  const Case cases[] = {
      {"no filter", std::nullopt,
       {"agg:5G:tx", "agg:6G:rx", "chan:wlan0:5180:busy", "sta:aa:bb:cc:dd:ee:01:l1:tx", "sta:aa:bb:cc:dd:ee:01:tx",
        "sta:aa:bb:cc:dd:ee:02:rx"}},
      {"empty list", Prefixes{std::vector<std::string>{}}, {}},
      {"band totals and channels", Prefixes{{"agg:", "chan:"}}, {"agg:5G:tx", "agg:6G:rx", "chan:wlan0:5180:busy"}},
      {"one client", Prefixes{{"sta:aa:bb:cc:dd:ee:01:"}}, {"sta:aa:bb:cc:dd:ee:01:l1:tx", "sta:aa:bb:cc:dd:ee:01:tx"}},
      {"overlapping prefixes list a series once", Prefixes{{"sta:", "sta:aa:bb:cc:dd:ee:02"}},
       {"sta:aa:bb:cc:dd:ee:01:l1:tx", "sta:aa:bb:cc:dd:ee:01:tx", "sta:aa:bb:cc:dd:ee:02:rx"}},
      {"no match", Prefixes{{"x"}}, {}},
  };
  for (const Case& c : cases) {
    for (std::optional<std::string_view> tier : {std::optional<std::string_view>{}, std::optional<std::string_view>{"1m"},
                                                 std::optional<std::string_view>{"1h"}}) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(tier.value_or("live")));
      const KeyFilter filter{c.prefixes};
      auto got = history_json(shared, tier, filter);
      ASSERT_TRUE(got.has_value());
      std::string direct;
      shared.with_state([&](const State& s) { direct = *render_history(s.history, tier, filter); });
      EXPECT_EQ(*got, direct);
      std::vector<std::string> listed;
      // Finds each key by the quote that closes it before an array. In {"agg:5G:tx":[ that quote
      // is at 11 and the opening one at 1, so substr(2, 9) is the key. This relies on keys without
      // quotes.
      for (size_t at = got->find("\":["); at != std::string::npos; at = got->find("\":[", at + 1)) {
        size_t open = got->rfind('"', at - 1);
        listed.push_back(got->substr(open + 1, at - open - 1));
      }
      EXPECT_EQ(listed, c.want);
    }
  }
  EXPECT_EQ(history_json(shared, "1x"), std::unexpected(HistoryFailure::kUnknownTier));
  EXPECT_EQ(*history_json(shared, std::nullopt, KeyFilter{Prefixes{std::vector<std::string>{}}}), "{}");
  // The lock is free again afterwards.
  EXPECT_TRUE(shared.try_with_state([](State&) {}));
}

TEST(CopyAndMergeTiers, RoundTripTheTiersThroughTheLock) {
  Shared from;
  from.with_state([](State& s) {
    history_record(s.history, "agg:5G:tx", 4.0, 30.0);
    history_record(s.history, "agg:5G:tx", 6.0, 4000.0);
  });
  TierSnapshot copy;
  copy_tiers(from, copy);
  ASSERT_EQ(copy.series.size(), 3u);  // one finished slot in each tier
  EXPECT_EQ(copy.values.size(), 3u);
  EXPECT_EQ(copy.open.size(), 3u);

  HistoryState staged;
  staged.tier_series[2]["agg:5G:tx"].push_back(TierPoint{7, 1.0});
  staged.tier_open[2]["agg:5G:tx"] = OpenBucket{8, 2.0, 1};
  Shared to;
  // A series only the target has: finding two series after the merge shows that it adds to the
  // tier instead of replacing it.
  to.with_state([](State& s) { s.history.tier_series[2]["other"].push_back(TierPoint{1, 1.0}); });
  merge_tiers(to, std::move(staged));
  to.with_state([](const State& s) {
    EXPECT_EQ(s.history.tier_series[2].size(), 2u);
    EXPECT_EQ(s.history.tier_series[2].at("agg:5G:tx").back().slot, 7);
    EXPECT_EQ(s.history.tier_open[2].at("agg:5G:tx").count, 1u);
  });
}

}  // namespace
}  // namespace corvane
