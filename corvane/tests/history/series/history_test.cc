#include "history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json_writer.h"
#include "util.h"

namespace corvane {
namespace {

std::vector<std::pair<double, double>> tier_points(const HistoryState& h, size_t tier, const std::string& key) {
  std::vector<std::pair<double, double>> out;
  auto it = h.tier_series[tier].find(key);
  if (it == h.tier_series[tier].end()) return out;
  for (const TierPoint& p : it->second) out.emplace_back(tier_point_time(p.slot, TIERS[tier].step), p.v);
  return out;
}

std::vector<std::pair<double, double>> live_points(const HistoryState& h, const std::string& key) {
  std::vector<std::pair<double, double>> out;
  auto it = h.live_series.find(key);
  if (it == h.live_series.end()) return out;
  for (const LivePoint& p : it->second) out.emplace_back(p.t, p.v);
  return out;
}

using Points = std::vector<std::pair<double, double>>;

TEST(Ring, WrapsGrowsUpToItsLimitAndCopies) {
  Ring<TierPoint> r;
  EXPECT_EQ(r.buffer_bytes(), 0u);
  for (int64_t i = 0; i < 7; ++i) r.push_bounded({i, static_cast<double>(i)}, 5);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r.capacity(), 5u);  // clamped to the limit, not rounded up to 8
  EXPECT_EQ(r.front().slot, 2);
  EXPECT_EQ(r.back().slot, 6);
  Ring<TierPoint> copy = r;
  r.pop_front();
  r.push_bounded({7, 7.0}, 5);
  std::vector<int64_t> a, b;
  for (const auto& p : copy) a.push_back(p.slot);
  for (const auto& p : r) b.push_back(p.slot);
  EXPECT_EQ(a, (std::vector<int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(b, (std::vector<int64_t>{3, 4, 5, 6, 7}));
}

TEST(Ring, OverfullRingDropsOnlyOnePointPerAppend) {
  // A series restored from a file may hold more than the tier's capacity;
  // appending keeps it at that size rather than cutting it down.
  Ring<TierPoint> r;
  for (int64_t i = 0; i < 6; ++i) r.push_back({i, 0.0});
  r.push_bounded({6, 0.0}, 4);
  EXPECT_EQ(r.size(), 6u);
  EXPECT_EQ(r.front().slot, 1);
  EXPECT_EQ(r.back().slot, 6);
}

TEST(Ring, PointCostsAtMostSixteenBytes) {
  static_assert(sizeof(TierPoint) <= 16);
  Ring<TierPoint> one;
  one.push_bounded({1, 1.0}, TIERS[2].capacity);
  EXPECT_LE(one.buffer_bytes(), 32u);
  Ring<TierPoint> full;
  for (uint64_t i = 0; i < TIERS[2].capacity + 10; ++i) full.push_bounded({static_cast<int64_t>(i), 1.0}, TIERS[2].capacity);
  EXPECT_EQ(full.size(), TIERS[2].capacity);
  EXPECT_EQ(full.buffer_bytes(), TIERS[2].capacity * sizeof(TierPoint));
}

// The seconds of each tier point of `key`, oldest first (nothing where not
// known).
std::vector<std::optional<double>> tier_covers(const HistoryState& h, size_t tier, const std::string& key) {
  std::vector<std::optional<double>> out;
  auto it = h.tier_series[tier].find(key);
  if (it == h.tier_series[tier].end()) return out;
  for (size_t i = 0; i < it->second.size(); ++i) out.push_back(cover_secs(it->second.cover(i)));
  return out;
}

// What the points of a tier say was carried, in megabytes: each point's mean
// rate (Mbit/s) over the seconds it stands for.
double tier_megabytes(const HistoryState& h, size_t tier, const std::string& key) {
  double mb = 0.0;
  auto it = h.tier_series[tier].find(key);
  if (it == h.tier_series[tier].end()) return mb;
  for (size_t i = 0; i < it->second.size(); ++i) mb += it->second[i].v * cover_secs(it->second.cover(i)).value_or(-1e9) / 8;
  return mb;
}

TEST(TierSeries, SecondsBesideThePointsOnlyOnceOneIsKnown) {
  TierSeries s;
  s.push_bounded({1, 1.0}, 3);
  s.push_bounded({2, 2.0}, 3);
  EXPECT_EQ(s.buffer_bytes(), 2 * sizeof(TierPoint));
  EXPECT_EQ(s.cover(1), NO_COVER);
  s.push_bounded({3, 3.0}, 3, cover_of(59.96));
  s.push_bounded({4, 4.0}, 3);  // drops the oldest point and its seconds
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.front().slot, 2);
  EXPECT_EQ(s.cover(0), NO_COVER);
  EXPECT_EQ(cover_secs(s.cover(1)), 60.0);
  EXPECT_EQ(s.cover(2), NO_COVER);
  s.push_back({5, 5.0}, cover_of(1.0));
  s.pop_front();
  EXPECT_EQ(s.front().slot, 3);
  EXPECT_EQ(cover_secs(s.cover(2)), 1.0);
  // tenths, saturating below the mark of "unknown"
  EXPECT_EQ(cover_of(-1.0), 0);
  EXPECT_EQ(cover_of(std::nan("")), NO_COVER);
  EXPECT_EQ(cover_of(3600.04), 36000);
  EXPECT_EQ(cover_of(1e9), NO_COVER - 1);
}

TEST(HistoryRecord, SlotSecondsAreTheTimeItsValuesStandFor) {
  HistoryState h;
  // A tick every 2 s from t = 1000: the channel has a value at each, the
  // band only from 1030 to 1088; the clock then steps back by 30 s once.
  for (double t = 1000.0; t <= 1200.0; t += 2.0) {
    history_record(h, "chan:c:busy", 10.0, t);
    if (t >= 1030.0 && t < 1090.0) history_record(h, "agg:5G:tx", 100.0, t);
  }
  history_record(h, "chan:c:busy", 10.0, 1170.0);
  retire_series(h, "chan:c:busy");
  retire_series(h, "agg:5G:tx");
  // "1m": nothing before the first tick; each later value its 2 s; the
  // value after the step back belongs to a slot before the one held and is
  // left out.
  EXPECT_EQ(tier_covers(h, 0, "chan:c:busy"), (std::vector<std::optional<double>>{18.0, 60.0, 60.0, 60.0, 2.0}));
  EXPECT_EQ(tier_covers(h, 0, "agg:5G:tx"), (std::vector<std::optional<double>>{50.0, 10.0}));
  // "10m" and "1h": one slot each; the step back adds nothing.
  EXPECT_EQ(tier_covers(h, 1, "agg:5G:tx"), (std::vector<std::optional<double>>{60.0}));
  EXPECT_EQ(tier_covers(h, 2, "chan:c:busy"), (std::vector<std::optional<double>>{200.0}));
  // An open bucket holds the seconds so far; values of one tick all count
  // the time since the tick before.
  HistoryState o;
  for (double t : {10.0, 12.0, 15.0}) {
    history_record(o, "a", 1.0, t);
    history_record(o, "b", 1.0, t);
  }
  EXPECT_DOUBLE_EQ(o.tier_open[0].at("a").secs, 5.0);
  EXPECT_DOUBLE_EQ(o.tier_open[0].at("b").secs, 5.0);
}

// What the tiers say was carried is what was carried, on every tier: a band
// at 100 Mbit/s for six minutes (4.5 GB), and a client present for ten
// minutes of an hour (at 40 Mbit/s: 3 GB), each across slot borders.
TEST(HistoryRecord, TierVolumesOfAPartlyPresentSeries) {
  struct Case {
    const char* key;
    double from, to, mbps, megabytes;
  } cases[] = {
      {"agg:5G:tx", 3600.0 * 10 + 450.0, 3600.0 * 10 + 810.0, 100.0, 4500.0},
      {"sta:02:00:00:00:00:01:tx", 3600.0 * 20 + 1500.0, 3600.0 * 20 + 2100.0, 40.0, 3000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    HistoryState h;
    const double begin = c.from - 3600.0;
    for (double t = begin; t <= c.to + 3600.0; t += 2.0) {
      history_record(h, "chan:c:busy", 10.0, t);
      // a rate needs two samples: the first value comes a tick after the start
      if (t > c.from && t <= c.to) history_record(h, c.key, c.mbps, t);
    }
    retire_series(h, c.key);
    for (size_t i = 0; i < TIERS.size(); ++i) {
      EXPECT_NEAR(tier_megabytes(h, i, c.key), c.megabytes, 1e-6) << TIERS[i].name;
    }
  }
}

// The megabytes each slot of a tier says were carried: a finished point's
// mean over its seconds, the open slot's likewise.
std::map<int64_t, double> slot_megabytes(const HistoryState& h, size_t tier, const std::string& key) {
  std::map<int64_t, double> out;
  if (auto it = h.tier_series[tier].find(key); it != h.tier_series[tier].end()) {
    for (size_t i = 0; i < it->second.size(); ++i) {
      out[it->second[i].slot] += it->second[i].v * cover_secs(it->second.cover(i)).value_or(-1e9) / 8;
    }
  }
  if (auto it = h.tier_open[tier].find(key); it != h.tier_open[tier].end() && it->second.count > 0) {
    const OpenBucket& b = it->second;
    out[b.bucket] += b.sum / b.count * b.secs / 8;
  }
  return out;
}

// Every slot of every tier of `key` carries `mbps` over the part of the
// time from `from` to `to` that falls in it, within a tick of 2 s, and all
// of them what moved in that time within `short_s` seconds.
void expect_slots_carry(const HistoryState& h, const std::string& key, double mbps, double from, double to,
                        double short_s) {
  for (size_t tier = 0; tier < TIERS.size(); ++tier) {
    SCOPED_TRACE(TIERS[tier].name);
    const double step = TIERS[tier].step;
    double total = 0.0;
    for (const auto& [slot, mb] : slot_megabytes(h, tier, key)) {
      total += mb;
      const double in = std::min(to, step * (slot + 1)) - std::max(from, step * slot);
      EXPECT_NEAR(mb, mbps * in / 8, mbps * 2.0 / 8 + 0.1) << "slot " << slot;
    }
    EXPECT_NEAR(total, mbps * (to - from) / 8, mbps * short_s / 8 + 0.1);
  }
}

// A collector's ticks as the history sees them: the witness reads both
// clocks, then the tick's values are recorded at its wall-clock time.
struct Ticks {
  HistoryState h;
  double mono = 500.0;
  double offset = 0.0;  // wall minus monotonic
  double wall() const { return mono + offset; }
  void next(double secs) {
    mono += secs;
    observe_clock(h, wall(), mono);
  }
};

// A client at a steady rate whose samples are missed for a while (its
// station dump fails, or lists it only now and then): the first rate after
// them is measured over all of that time and counts for it, in the slots
// it falls in, so every slot carries what moved in it within a tick.
TEST(HistoryRecord, ARateAfterMissedSamplesCountsForTheTimeItWasMeasuredOver) {
  struct Case {
    const char* name;
    // Whether the client's sample at tick i (every 2 s) is taken.
    bool (*sampled)(int);
  } cases[] = {
      {"dump failing for 22 s across a minute", [](int i) { return i < 25 || i > 36; }},
      {"every other sample", [](int i) { return i % 2 == 0; }},
      {"every 30th sample", [](int i) { return i % 30 == 0; }},
      {"missing for nine minutes", [](int i) { return i < 40 || i > 310; }},
  };
  const std::string key = "sta:02:00:00:00:00:01:tx";
  const double mbps = 100.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticks k;
    k.offset = 6000.0 - 500.0 - 2.0;  // the first tick with a value at 6000
    k.next(0.0);
    double last_sample = k.mono;
    for (int i = 0; i <= 600; ++i) {
      k.next(2.0);
      history_record(k.h, "chan:c:busy", 10.0, k.wall());
      if (!c.sampled(i)) continue;
      history_record(k.h, key, mbps, k.wall(), k.mono - last_sample);
      last_sample = k.mono;
    }
    // 1202 s of traffic from 5998 to 7200; the last sample may lie a
    // minute before the end.
    expect_slots_carry(k.h, key, mbps, 5998.0, 7200.0, 60.0);
  }
}

// The seconds of a rate are the monotonic clock's: a wall clock that steps
// between two samples neither spreads the rate over the step nor adds the
// step's time.
TEST(HistoryRecord, AWallClockStepBetweenSamplesAddsNoTime) {
  for (double step : {3600.0, -90.0}) {
    SCOPED_TRACE(step);
    Ticks k;
    k.offset = 6000.0 - 500.0;
    k.next(0.0);
    history_record(k.h, "agg:5G:tx", 10.0, k.wall());
    k.next(2.0);
    history_record(k.h, "agg:5G:tx", 10.0, k.wall(), 2.0);
    k.offset += step;
    k.next(2.0);
    history_record(k.h, "agg:5G:tx", 30.0, k.wall(), 2.0);
    const LiveSeries& live = k.h.live_series.at("agg:5G:tx");
    EXPECT_EQ(cover_secs(live.cover(live.size() - 1)), 2.0);
    double secs = 0.0;
    for (const auto& [key, b] : k.h.tier_open[0]) secs += key == "agg:5G:tx" ? b.secs : 0.0;
    for (size_t i = 0; i < k.h.tier_series[0]["agg:5G:tx"].size(); ++i) {
      secs += cover_secs(k.h.tier_series[0]["agg:5G:tx"].cover(i)).value_or(0.0);
    }
    // forward: both ticks counted, 2 s each; back: the slot held is later
    // and the value is left out
    EXPECT_EQ(secs, step > 0 ? 4.0 : 2.0);
  }
}

// A band total is the sum of its clients' rates every tick; a client whose
// samples were missed adds, with its first rate after them, what it moved
// meanwhile to the slots of those ticks, which counted them without it:
// their time stays, their mean rises. Its live point stands for the
// seconds that make the total times them what its clients moved.
TEST(HistoryRecordTotal, AClientBackFromMissedSamplesAddsWhatItMovedToTheTicksCountedWithoutIt) {
  const std::string key = "agg:5G:tx";
  const double a = 100.0, b = 10.0;  // Mbit/s; A missed from tick 20 to 40
  Ticks k;
  k.offset = 6000.0 - 500.0 - 2.0;
  k.next(0.0);
  double a_since = k.mono;
  for (int i = 0; i <= 300; ++i) {
    k.next(2.0);
    std::vector<MeasuredRate> terms{{b, 2.0}};
    if (i < 20 || i > 40) {
      terms.push_back({a, k.mono - a_since});
      a_since = k.mono;
    }
    double total = 0.0;
    for (const MeasuredRate& t : terms) total += t.value;
    history_record_total(k.h, key, total, terms, k.wall());
    if (i == 41) {
      const LiveSeries& live = k.h.live_series.at(key);
      EXPECT_NEAR(*cover_secs(live.cover(live.size() - 1)), (a * 44.0 + b * 2.0) / (a + b), 0.05);
    }
  }
  expect_slots_carry(k.h, key, a + b, 5998.0, 6600.0, 2.0);
}

// A slot that was finished and is the slot of the next value again (the
// slots stamped after it dropped, or a key retired and back within its
// slot) takes that value: a tier series never holds two points of a slot.
TEST(HistoryRecord, AValueOfTheNewestPointsSlotTakesThatPointUpAgain) {
  HistoryState h;
  for (double t : {6000.0, 6002.0, 6004.0}) history_record(h, "k", 10.0, t);
  retire_series(h, "k");
  ASSERT_EQ(h.tier_series[0]["k"].size(), 1u);
  for (double t : {6006.0, 6008.0}) history_record(h, "k", 40.0, t);
  retire_series(h, "k");
  for (size_t tier = 0; tier < TIERS.size(); ++tier) {
    SCOPED_TRACE(TIERS[tier].name);
    const TierSeries& ring = h.tier_series[tier]["k"];
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring.back().v, 25.0);  // 10 for two ticks, 40 for two
    EXPECT_EQ(cover_secs(ring.cover(0)), 8.0);
  }
}

TEST(HistoryRecord, NextSlotFinishesOnlyTheMinuteBucket) {
  HistoryState h;
  history_record(h, "k", 4.0, 59.9);
  history_record(h, "k", 8.0, 60.0);
  EXPECT_EQ(tier_points(h, 0, "k"), (Points{{30.0, 4.0}}));
  EXPECT_TRUE(tier_points(h, 1, "k").empty());
  EXPECT_TRUE(tier_points(h, 2, "k").empty());
  EXPECT_EQ(h.tier_open[0].at("k").count, 1u);
  EXPECT_EQ(h.tier_open[0].at("k").bucket, 1);
  EXPECT_EQ(h.tier_open[1].at("k").count, 2u);
  EXPECT_DOUBLE_EQ(h.tier_open[1].at("k").sum, 12.0);
  EXPECT_EQ(h.tier_open[2].at("k").count, 2u);
  EXPECT_EQ(live_points(h, "k"), (Points{{59.9, 4.0}, {60.0, 8.0}}));
  EXPECT_DOUBLE_EQ(h.live_updated.at("k"), 60.0);
}

TEST(HistoryRecord, SlotMeanAndCentreAreRounded) {
  struct Case {
    std::vector<double> values;
    double mean;
  };
  const Case cases[] = {
      {{1.004, 1.005}, 1.0},  // 1.0045 is stored as the double just below it
      {{0.125}, 0.13},        // an exact half goes away from zero
      {{-0.125}, -0.13},
      {{1.0, 2.0, 4.0}, 2.33},
  };
  for (const Case& c : cases) {
    HistoryState h;
    double t = 3600.0 * 5 + 1.0;
    for (double v : c.values) history_record(h, "k", v, t);
    retire_series(h, "k");
    for (size_t i = 0; i < TIERS.size(); ++i) {
      double centre = TIERS[i].step * (static_cast<double>(static_cast<int64_t>(t / TIERS[i].step)) + 0.5);
      EXPECT_EQ(tier_points(h, i, "k"), (Points{{centre, c.mean}})) << "tier " << i << " first " << c.values[0];
    }
  }
}

TEST(HistoryRecord, AbsentValueChangesNothing) {
  HistoryState h;
  history_record(h, "k", 2.0, 10.0);
  history_record(h, "k", std::nullopt, 70.0);
  live_push(h, "k", std::nullopt, 80.0);
  history_record(h, "other", std::nullopt, 70.0);
  EXPECT_EQ(h.tier_open[0].at("k").bucket, 0);
  EXPECT_EQ(h.tier_open[0].at("k").count, 1u);
  EXPECT_TRUE(h.tier_series[0].empty());
  EXPECT_EQ(live_points(h, "k").size(), 1u);
  EXPECT_DOUBLE_EQ(h.live_updated.at("k"), 10.0);
  EXPECT_EQ(h.live_series.count("other"), 0u);
  EXPECT_EQ(h.tier_open[0].count("other"), 0u);
}

TEST(LivePush, KeepsTheNewestThreeHundredWithRoundedTimes) {
  HistoryState h;
  for (int i = 0; i < 301; ++i) live_push(h, "k", static_cast<double>(i), 1000.0 + i + 0.25);
  Points p = live_points(h, "k");
  ASSERT_EQ(p.size(), 300u);
  EXPECT_EQ(p.front(), std::make_pair(1001.3, 1.0));  // 1001.25 rounds away from zero
  EXPECT_EQ(p.back(), std::make_pair(1300.3, 300.0));
  EXPECT_DOUBLE_EQ(h.live_updated.at("k"), 1300.25);  // unrounded
}

TEST(HistoryRecord, FullTierRingStaysAtCapacity) {
  HistoryState h;
  const uint64_t cap = TIERS[0].capacity;
  for (uint64_t i = 0; i <= cap + 1; ++i) history_record(h, "k", 1.0, 60.0 * static_cast<double>(i));
  Points p = tier_points(h, 0, "k");
  ASSERT_EQ(p.size(), cap);
  EXPECT_DOUBLE_EQ(p.front().first, 90.0);  // slot 0 was dropped
  EXPECT_DOUBLE_EQ(p.back().first, 60.0 * static_cast<double>(cap) + 30.0);
}

// A clock that goes back leaves every slot a tier holds as it is: values of
// earlier slots stay out of that tier (the live series keep them, in the
// order they came), and recording goes on where it was once the clock is
// back at the slot held.
TEST(HistoryRecord, ClockGoingBackNeverTouchesWhatATierHolds) {
  HistoryState h;
  double t = 600.0;  // slot 10 of "1m", 1 of "10m"
  for (int i = 0; i < 5; ++i, t += 2.0) history_record(h, "k", 1.0, t);
  t -= 120.0;  // slot 8, two minutes behind
  for (int i = 0; i < 100; ++i, t += 2.0) history_record(h, "k", 2.0, t);
  // Slots 8 and 9 were left out; slot 10 took the values of its own minute
  // from both passes, and slot 11 is open.
  EXPECT_EQ(tier_points(h, 0, "k"), (Points{{630.0, round_to((5 * 1.0 + 30 * 2.0) / 35, 2)}}));
  EXPECT_EQ(h.tier_open[0].at("k").bucket, 11);
  EXPECT_EQ(h.tier_open[0].at("k").count, 15u);
  // "10m" slot 1 took only the values after the clock came back to it.
  EXPECT_EQ(h.tier_open[1].at("k").count, 5u + 45u);
  EXPECT_TRUE(h.tier_series[1].empty());
  const Points live = live_points(h, "k");
  ASSERT_EQ(live.size(), 105u);
  EXPECT_EQ(live[4], std::make_pair(608.0, 1.0));
  EXPECT_EQ(live[5], std::make_pair(490.0, 2.0));

  // Days behind a full series with no open slot (a restored history): no
  // tier takes anything, not even a new open slot.
  HistoryState full;
  for (int64_t s = 1000; s < 1000 + static_cast<int64_t>(TIERS[0].capacity); ++s) {
    full.tier_series[0]["k"].push_back(TierPoint{s, 1.0});
  }
  history_record(full, "k", 5.0, 60.0 * 1000 - 3 * 86400.0);
  EXPECT_EQ(full.tier_series[0]["k"].size(), TIERS[0].capacity);
  EXPECT_EQ(full.tier_series[0]["k"].back().slot, 1000 + static_cast<int64_t>(TIERS[0].capacity) - 1);
  EXPECT_EQ(full.tier_open[0].count("k"), 0u);
  // Tiers that hold nothing of the key take the value.
  EXPECT_EQ(full.tier_open[1].at("k").count, 1u);
  // A key the tiers do not hold is recorded as usual, whatever the clock.
  history_record(full, "new", 5.0, 60.0 * 1000 - 3 * 86400.0);
  for (const auto& open : full.tier_open) EXPECT_EQ(open.at("new").count, 1u);
}

// An open slot of an earlier time than its series' newest point (restored
// so from a file written while the clock was behind) is finished into
// nothing: the series keeps what it holds, whether the slot is finished by
// a value or by retirement.
TEST(FlushBucket, RefusesASlotBeforeTheSeriesNewestPoint) {
  for (bool retire : {false, true}) {
    SCOPED_TRACE(retire ? "retired" : "next value");
    HistoryState h;
    h.tier_series[0]["k"].push_back(TierPoint{100, 1.0});
    h.tier_series[0]["k"].push_back(TierPoint{101, 2.0});
    h.tier_open[0]["k"] = OpenBucket{50, 9.0, 1};
    if (retire) {
      retire_series(h, "k");
    } else {
      history_record(h, "k", 3.0, 60.0 * 102);
    }
    EXPECT_EQ(tier_points(h, 0, "k"), (Points{{6030.0, 1.0}, {6090.0, 2.0}}));
    EXPECT_NE(clock_behind_report(h), std::nullopt);
  }
  // A slot equal to the newest point is taken, as before: that is no step
  // back of the clock. One point then stands for both, weighed by the
  // values each holds, so that a series never holds two points of a slot.
  TierSeriesMap series;
  series["k"].push_back(TierPoint{7, 1.0});
  EXPECT_TRUE(flush_bucket(series, "k", OpenBucket{7, 4.0, 2}, 0));
  EXPECT_FALSE(flush_bucket(series, "k", OpenBucket{6, 4.0, 2}, 0));
  ASSERT_EQ(series["k"].size(), 1u);
  EXPECT_EQ(series["k"].back().slot, 7);
  EXPECT_EQ(series["k"].back().v, 1.67);
  // Where both know their seconds, by the seconds.
  series["k"].clear();
  series["k"].push_back(TierPoint{7, 1.0}, cover_of(30.0));
  EXPECT_TRUE(flush_bucket(series, "k", OpenBucket{7, 40.0, 10, 10.0}, 0));
  ASSERT_EQ(series["k"].size(), 1u);
  EXPECT_EQ(series["k"].back().v, 1.75);
  EXPECT_EQ(cover_secs(series["k"].cover(0)), 40.0);
}

// One event per run of ticks that leave values out, at its first tick,
// saying how far behind the clock is.
TEST(ClockBehindReport, OncePerRunOfTicksThatLeaveValuesOut) {
  HistoryState h;
  for (double t = 1000.0; t < 1200.0; t += 2.0) history_record(h, "k", 1.0, t);
  EXPECT_EQ(clock_behind_report(h), std::nullopt);
  // The clock steps back an hour: every tick leaves the value out.
  std::vector<std::optional<std::string>> reports;
  for (double t = 1200.0 - 3600.0; t < 1200.0 - 3600.0 + 10.0; t += 2.0) {
    history_record(h, "k", 1.0, t);
    history_record(h, "other", 1.0, t);
    reports.push_back(clock_behind_report(h));
  }
  // Behind the start of the minute held, 1140 s, by 3540 s.
  ASSERT_TRUE(reports[0].has_value());
  EXPECT_EQ(*reports[0],
            "wall clock reads 3540 s before the newest slot the history holds: new values are left out of the "
            "history tiers until it reaches them, or until they prove to come from a clock that ran ahead; the live "
            "series keep them");
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_EQ(reports[i], std::nullopt) << i;
  // A tick that leaves nothing out ends the run; the next step back is told
  // again.
  history_record(h, "k", 1.0, 1300.0);
  EXPECT_EQ(clock_behind_report(h), std::nullopt);
  history_record(h, "k", 1.0, 1300.0 - 600.0);
  EXPECT_NE(clock_behind_report(h), std::nullopt);
}

// A run of ticks every 2 s of the monotonic clock, each reading the wall
// clock `offset` seconds off the right time, as the collector records them.
struct ClockRun {
  HistoryState h;
  double mono = 5000.0;
  double real = 1.8e9;  // the right time at `mono`
  std::vector<std::string> keys{"sta:02:00:00:00:00:01:tx"};

  void run(double secs, double offset) {
    for (double done = 0.0; done < secs; done += 2.0) {
      const double wall = real + offset;
      observe_clock(h, wall, mono);
      for (const std::string& k : keys) history_record(h, k, 1.0, wall);
      age_history(h, wall, 600.0);
      (void)clock_behind_report(h);
      mono += 2.0;
      real += 2.0;
    }
  }
  // A full "1m" series of `key` up to the minute before the right time.
  void seed(const std::string& key) {
    const int64_t last = static_cast<int64_t>(std::floor(real / 60.0)) - 1;
    for (int64_t slot = last - 1439; slot <= last; ++slot) h.tier_series[0][key].push_back(TierPoint{slot, 5.0});
  }
  size_t seeded_kept(const std::string& key) const {
    size_t n = 0;
    for (const TierPoint& p : h.tier_series[0].at(key)) n += p.v == 5.0;
    return n;
  }
  // Slots of any tier after the one of the right time.
  size_t slots_ahead() const {
    size_t n = 0;
    for (size_t i = 0; i < TIERS.size(); ++i) {
      const int64_t present = static_cast<int64_t>(std::floor(real / TIERS[i].step));
      for (const auto& [key, ring] : h.tier_series[i]) {
        for (const TierPoint& p : ring) n += p.slot > present;
      }
      for (const auto& [key, b] : h.tier_open[i]) n += b.bucket > present;
    }
    return n;
  }
  bool records_now(const std::string& key) const {
    for (size_t i = 0; i < TIERS.size(); ++i) {
      auto it = h.tier_open[i].find(key);
      if (it == h.tier_open[i].end() || it->second.bucket != static_cast<int64_t>(std::floor((real - 2.0) / TIERS[i].step))) {
        return false;
      }
    }
    return true;
  }
};

// A running clock that goes ahead for a moment or a minute and is set
// right: what was held stays (nothing is pruned by the clock ahead), the
// slots it stamped go, and the tiers record at the right time on the next
// tick, the clock that was right having lasted longer.
TEST(ObserveClock, AClockAheadForAWhileCostsOnlyWhatItRecorded) {
  const std::string key = "sta:02:00:00:00:00:01:tx";
  for (double ahead : {3 * 3600.0, 2 * 86400.0, 365 * 86400.0}) {
    for (double ahead_s : {2.0, 60.0}) {
      SCOPED_TRACE(std::to_string(ahead) + " s ahead for " + std::to_string(ahead_s) + " s");
      ClockRun r;
      r.seed(key);
      r.run(120.0, 0.0);
      r.run(ahead_s, ahead);
      EXPECT_EQ(r.seeded_kept(key), 1440u - 2);  // two new minutes pushed out the oldest
      r.run(2.0, 0.0);
      EXPECT_TRUE(r.records_now(key));
      EXPECT_EQ(r.slots_ahead(), 0u);
      EXPECT_GE(r.seeded_kept(key), 1440u - 4);
      EXPECT_LE(r.h.client_seen.at("sta:02:00:00:00:00:01"), r.real);
      EXPECT_EQ(clock_behind_report(r.h), std::nullopt);
    }
  }
}

// The clock a run starts with is ahead, and set right a minute later: the
// right clock records once it has lasted longer than the one before it;
// until then its values are left out, and the event does not call it
// behind anything but the slots the history holds.
TEST(ObserveClock, AStartAheadIsOutlastedByTheRightClock) {
  const std::string key = "agg:5G:tx";
  ClockRun r;
  r.keys = {key};
  r.run(60.0, 3 * 3600.0);
  observe_clock(r.h, r.real, r.mono);
  history_record(r.h, key, 1.0, r.real);
  const auto told = clock_behind_report(r.h);
  ASSERT_TRUE(told.has_value());
  EXPECT_TRUE(told->starts_with("wall clock reads 10")) << *told;
  r.mono += 2.0;
  r.real += 2.0;
  r.run(56.0, 0.0);
  EXPECT_FALSE(r.records_now(key));
  r.run(6.0, 0.0);
  EXPECT_TRUE(r.records_now(key));
  EXPECT_EQ(r.slots_ahead(), 0u);
}

// The mirror: a clock that steps back, behind what the history file held,
// never outweighs the file however long it lasts, and what the run held
// before the step stays until the clock is set right; then the tiers
// record again at once.
TEST(ObserveClock, AClockBehindTheRestoredHistoryNeverOutweighsIt) {
  const std::string key = "agg:5G:tx";
  ClockRun r;
  r.keys = {key};
  r.seed(key);
  note_restored(r.h);
  r.run(10.0, 0.0);
  const auto held = r.h.tier_open;
  r.run(1200.0, -3 * 86400.0);
  for (size_t i = 0; i < TIERS.size(); ++i) {
    EXPECT_EQ(r.h.tier_open[i].at(key).bucket, held[i].at(key).bucket) << i;
    EXPECT_EQ(r.h.tier_open[i].at(key).count, held[i].at(key).count) << i;
  }
  EXPECT_EQ(r.seeded_kept(key), 1440u);
  r.run(2.0, 0.0);
  EXPECT_TRUE(r.records_now(key));
}

TEST(RetireSeries, FinishesEveryOpenBucketAndForgetsTheLiveData) {
  HistoryState h;
  history_record(h, "k", 3.0, 100.0);
  history_record(h, "k", 5.0, 130.0);  // finishes "1m" slot 1
  history_record(h, "keep", 1.0, 130.0);
  retire_series(h, "k");
  EXPECT_EQ(h.live_series.count("k"), 0u);
  EXPECT_EQ(h.live_updated.count("k"), 0u);
  EXPECT_EQ(tier_points(h, 0, "k"), (Points{{90.0, 3.0}, {150.0, 5.0}}));
  EXPECT_EQ(tier_points(h, 1, "k"), (Points{{300.0, 4.0}}));
  EXPECT_EQ(tier_points(h, 2, "k"), (Points{{1800.0, 4.0}}));
  for (const auto& open : h.tier_open) {
    EXPECT_EQ(open.count("k"), 0u);
    EXPECT_EQ(open.count("keep"), 1u);
  }
  // A later value starts afresh; retiring an unknown key is harmless.
  retire_series(h, "never");
  history_record(h, "k", 7.0, 200.0);
  EXPECT_EQ(h.tier_open[0].at("k").count, 1u);
  EXPECT_EQ(live_points(h, "k"), (Points{{200.0, 7.0}}));
}

TEST(PruneTierSeries, DropsEmptyAndTooOldSeriesOnly) {
  struct Case {
    size_t tier;
    double age;  // of the newest point
    bool kept;
  };
  const Case cases[] = {
      {0, 86400.0, true}, {0, 86400.1, false}, {1, 2592000.0, true},
      {1, 2592000.1, false}, {2, 31536000.0, true}, {2, 31536000.5, false},
  };
  for (const Case& c : cases) {
    HistoryState h;
    const double step = TIERS[c.tier].step;
    h.tier_series[c.tier]["old"].push_back({100, 1.0});
    h.tier_series[c.tier]["k"].push_back({5, 1.0});  // an older point in front does not matter
    h.tier_series[c.tier]["k"].push_back({10, 1.0});
    h.tier_series[c.tier]["empty"];
    double newest = tier_point_time(10, step);
    prune_tier_series(h, c.tier, newest + c.age);
    EXPECT_EQ(h.tier_series[c.tier].count("k"), c.kept ? 1u : 0u) << c.tier << " " << c.age;
    EXPECT_EQ(h.tier_series[c.tier].count("old"), 1u);
    EXPECT_EQ(h.tier_series[c.tier].count("empty"), 0u);
  }
}

TEST(RenderHistory, SelectsTheMapByTierName) {
  HistoryState h;
  EXPECT_EQ(render_history(h, std::nullopt), "{}");
  EXPECT_EQ(render_history(h, "1m"), "{}");
  for (const char* bad : {"1M", "2h", "", " 1m"}) EXPECT_EQ(render_history(h, bad), std::nullopt) << bad;

  live_push(h, "sta:b", 2.5, 10.04);
  live_push(h, "Zeta", -1.0, 10.0);
  live_push(h, "sta:a", 1.0 / 0.0, 12.0);
  h.tier_series[2]["chan:wlan0:5180:busy"].push_back({472222, 12.5});
  h.tier_series[2]["chan:wlan0:5180:busy"].push_back({472221, 3.0});
  EXPECT_EQ(render_history(h, std::nullopt),
            R"({"Zeta":[[10.0,-1.0]],"sta:a":[[12.0,null]],"sta:b":[[10.0,2.5]]})");
  EXPECT_EQ(render_history(h, "1h"), R"({"chan:wlan0:5180:busy":[[1700001000.0,12.5],[1699997400.0,3.0]]})");
  EXPECT_EQ(render_history(h, "10m"), "{}");
}

TEST(RenderHistory, NumbersMatchTheWriterExactly) {
  // The body takes shortcuts for whole numbers and hundredths; whatever the
  // value, the text must be the writer's.
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 0.01, -0.05, 0.1 + 0.2, 12.34, 12.3, 2.675, 1e-6,
                                123456789.12, 999999999.99, 1e9 + 0.25, 1e15, -1e15 + 1, 1e16, 1.5e300, 5e-324,
                                1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0, 1700001000.0, 4503599627370497.0};
  uint64_t x = 12345;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 20000; ++i) {
    double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
    double scale = static_cast<double>(uint64_t{1} << (next() % 40));
    double v = (u - 0.5) * scale;
    values.push_back(i % 2 ? round_to(v, 2) : v);
  }
  HistoryState h;
  TierSeries& ring = h.tier_series[0]["k"];
  int64_t slot = -3;
  for (double v : values) ring.push_back({slot++ * 7919, v});

  JsonWriter w;
  w.begin_object();
  w.key("k");
  w.begin_array();
  for (const TierPoint& p : ring) {
    w.begin_array();
    w.number(tier_point_time(p.slot, 60.0));
    w.number(p.v);
    w.end_array();
  }
  w.end_array();
  w.end_object();
  EXPECT_EQ(render_history(h, "1m"), w.str());
}

TEST(RenderHistory, SinceListsOnlyTheNewerPointsOfEverySelectedSeries) {
  HistoryState h;
  for (double t : {100.0, 102.0, 104.0}) history_record(h, "agg:5G:tx", t / 10, t);
  history_record(h, "agg:6G:tx", 7.0, 100.0);
  // a clock that stepped back: only the newest run after `since` counts
  live_push(h, "back", 1.0, 200.0);
  live_push(h, "back", 2.0, 50.0);
  live_push(h, "back", 3.0, 60.0);
  struct Case {
    std::optional<double> since;
    const char* want;
  } cases[] = {
      {std::nullopt,
       R"({"agg:5G:tx":[[100.0,10.0],[102.0,10.2],[104.0,10.4]],"agg:6G:tx":[[100.0,7.0]],"back":[[200.0,1.0],[50.0,2.0],[60.0,3.0]]})"},
      {101.9, R"({"agg:5G:tx":[[102.0,10.2],[104.0,10.4]],"agg:6G:tx":[],"back":[]})"},
      {102.0, R"({"agg:5G:tx":[[104.0,10.4]],"agg:6G:tx":[],"back":[]})"},
      {55.0, R"({"agg:5G:tx":[[100.0,10.0],[102.0,10.2],[104.0,10.4]],"agg:6G:tx":[[100.0,7.0]],"back":[[60.0,3.0]]})"},
      {104.0, R"({"agg:5G:tx":[],"agg:6G:tx":[],"back":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since ? std::to_string(*c.since) : "no since");
    EXPECT_EQ(render_history(h, std::nullopt, {}, PointSelection{c.since}), c.want);
  }
  // Tier points by their slot's centre time; with the key filter.
  h.tier_series[0]["agg:5G:tx"].push_back({1, 1.0});
  h.tier_series[0]["agg:5G:tx"].push_back({2, 2.0});
  h.tier_series[0]["chan:x"].push_back({2, 3.0});
  EXPECT_EQ(render_history(h, "1m", {}, PointSelection{90.0}), R"({"agg:5G:tx":[[150.0,2.0]],"chan:x":[[150.0,3.0]]})");
  EXPECT_EQ(render_history(h, "1m", KeyFilter{std::vector<std::string>{"agg:"}}, PointSelection{150.0}),
            R"({"agg:5G:tx":[]})");
}

TEST(RenderHistory, CoverAddsTheSecondsOfTierPointsWhereKnown) {
  HistoryState h;
  h.tier_series[0]["a"].push_back({1, 2.5});
  h.tier_series[0]["a"].push_back({2, 3.0}, cover_of(42.0));
  h.tier_series[0]["b"].push_back({2, 1.0});
  live_push(h, "a", 1.0, 100.0);
  const std::string plain = R"({"a":[[90.0,2.5],[150.0,3.0]],"b":[[150.0,1.0]]})";
  EXPECT_EQ(render_history(h, "1m"), plain);
  EXPECT_EQ(render_history(h, "1m", {}, PointSelection{.cover = true}),
            R"({"a":[[90.0,2.5],[150.0,3.0,42.0]],"b":[[150.0,1.0]]})");
  EXPECT_EQ(render_history(h, "1m", {}, PointSelection{.since = 100.0, .cover = true}),
            R"({"a":[[150.0,3.0,42.0]],"b":[[150.0,1.0]]})");
  // Live points tell the seconds they stand for too: none for the first
  // tick, then the time since the tick before, or what the value was
  // measured over.
  live_push(h, "a", 2.0, 102.0);
  live_push(h, "a", 3.0, 104.0, 6.0);
  EXPECT_EQ(render_history(h, std::nullopt), R"({"a":[[100.0,1.0],[102.0,2.0],[104.0,3.0]]})");
  EXPECT_EQ(render_history(h, std::nullopt, {}, PointSelection{.cover = true}),
            R"({"a":[[100.0,1.0,0.0],[102.0,2.0,2.0],[104.0,3.0,6.0]]})");
}

// The steps an answer takes under the lock only copy into the room made
// before; a series gone meanwhile is left out, points that arrived
// meanwhile are in.
TEST(CopyHistory, TheLockedStepsCopyIntoRoomMadeBefore) {
  HistoryState h;
  for (const char* key : {"agg:5G:rx", "agg:5G:tx", "chan:x:5180:busy", "sta:aa:bb:cc:dd:ee:01:tx"}) {
    TierSeries& ring = h.tier_series[0][key];
    for (int64_t slot = 28333300; slot < 28333300 + 500; ++slot) ring.push_back({slot, 1234.57}, cover_of(60.0));
  }
  const KeyFilter filter(std::vector<std::string>{"agg:", "sta:*:*:*:*:*:*:tx"});
  const PointSelection points{.cover = true};
  HistoryCopy copy;
  list_history(h, 0, copy);
  ASSERT_EQ(copy.keys.size(), 4u);
  copy.keys.choose(filter);
  ASSERT_EQ(copy.keys.size(), 3u);
  const HistorySize size = size_history(h, copy, points);
  EXPECT_EQ(size.series, 3u);
  EXPECT_EQ(size.points, 1500u);
  reserve_history(copy, size, points);
  const TierPoint* at = copy.points.data();
  const Cover* covers_at = copy.covers.data();

  h.tier_series[0].erase("agg:5G:rx");
  h.tier_series[0]["agg:5G:tx"].push_back({28333800, 2.0}, cover_of(30.0));
  copy_history(h, points, copy);
  EXPECT_EQ(copy.points.data(), at);
  EXPECT_EQ(copy.covers.data(), covers_at);
  const std::string body = render_history(copy);
  EXPECT_EQ(body, render_history(h, "1m", filter, points));
  // The estimate that decides the answer's budget is not below it.
  const size_t estimate = history_answer_bytes(size_history(h, copy, points), points);
  EXPECT_GE(estimate, body.size());
  EXPECT_LT(estimate, body.size() * 2);
}

TEST(KeyFilter, PrefixesAndShapesOfWholeKeys) {
  const std::vector<std::string> keys = {
      "agg:5G:tx",     "chan:wlan0:5180:busy", "sta:aa:bb:cc:dd:ee:01:tx", "sta:aa:bb:cc:dd:ee:01:rx",
      "sta:aa:bb:cc:dd:ee:01:sig", "sta:aa:bb:cc:dd:ee:01:l1:tx", "sta:aa:bb:cc:dd:ee:01:l12:rx", "sta::::::tx",
      "sta:a*:bb:cc:dd:ee:01:tx"};
  using Selectors = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Selectors selectors;
    std::vector<std::string> want;
  } cases[] = {
      {"no selectors", std::nullopt, keys},
      {"empty list", Selectors{std::vector<std::string>{}}, {}},
      {"prefixes", Selectors{{"agg:", "sta:aa:bb:cc:dd:ee:01:l"}},
       {"agg:5G:tx", "sta:aa:bb:cc:dd:ee:01:l1:tx", "sta:aa:bb:cc:dd:ee:01:l12:rx"}},
      {"client totals, not their links",
       Selectors{{"sta:*:*:*:*:*:*:tx", "sta:*:*:*:*:*:*:rx"}},
       {"sta:aa:bb:cc:dd:ee:01:tx", "sta:aa:bb:cc:dd:ee:01:rx", "sta:a*:bb:cc:dd:ee:01:tx"}},
      {"link series of every client", Selectors{{"sta:*:*:*:*:*:*:*:tx"}}, {"sta:aa:bb:cc:dd:ee:01:l1:tx"}},
      {"a shape is not a prefix", Selectors{{"sta:*:*", "agg:*"}}, {}},
      {"a star inside a field is a plain character", Selectors{{"sta:a*:bb"}}, {"sta:a*:bb:cc:dd:ee:01:tx"}},
      {"a star field takes no empty field", Selectors{{"sta:*:*:*:*:*:*:tx", "*:5G:tx"}},
       {"agg:5G:tx", "sta:aa:bb:cc:dd:ee:01:tx", "sta:a*:bb:cc:dd:ee:01:tx"}},
      {"one field", Selectors{{"*"}}, {}},
      {"shapes and prefixes together", Selectors{{"chan:", "*:*:tx"}}, {"agg:5G:tx", "chan:wlan0:5180:busy"}},
      {"prefixes of many lengths, repeated, some longer than any key",
       Selectors{{"zz", "agg:5G:tx", "agg:5G:tx", "agg:5G:txx", "sta:aa:bb:cc:dd:ee:01:l1:", std::string(300, 's')}},
       {"agg:5G:tx", "sta:aa:bb:cc:dd:ee:01:l1:tx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyFilter filter{c.selectors};
    std::vector<std::string> got;
    for (const std::string& k : keys) {
      if (filter.admits(k)) got.push_back(k);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace corvane
