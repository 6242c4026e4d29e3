#include "history_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../damage.h"
#include "http_client.h"
#include "json_writer.h"
#include "testutil.h"
#include "utf8.h"
#include "util.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::RunningProgram;
using testing::TempDir;

using Slots = std::vector<std::pair<int64_t, double>>;
using Cells = std::vector<std::optional<double>>;

TierSeries ring_of(const Slots& points) {
  TierSeries r;
  for (const auto& [slot, v] : points) r.push_back(TierPoint{slot, v});
  return r;
}

std::string dense_json(const Dense& d) {
  JsonWriter w;
  write_json(w, d);
  return w.take();
}

TEST(ToDense, LaysOutSlotsAndCutsAfterARepeatedOrEarlierSlot) {
  struct Case {
    const char* name;
    Slots points;
    uint64_t capacity;
    std::string want;
  };
  const Case cases[] = {
      {"empty ring", {}, 1440, R"({"start":0,"v":[]})"},
      {"later point of a slot replaces it", {{5, 1.0}, {5, 2.0}, {7, 3.0}}, 1440, R"({"start":5,"v":[2.0,null,3.0]})"},
      {"earlier slot cuts the later ones", {{10, 1.0}, {12, 2.0}, {11, 3.0}}, 1440, R"({"start":10,"v":[1.0,3.0]})"},
      {"slot before the start restarts", {{10, 1.0}, {11, 2.0}, {9, 3.0}}, 1440, R"({"start":9,"v":[3.0]})"},
      {"negative slots", {{-3, 0.5}, {-1, 1.5}}, 1440, R"({"start":-3,"v":[0.5,null,1.5]})"},
      // A gap of a whole span or more leaves only what the span can hold.
      {"within the span", {{0, 1.0}, {3, 2.0}}, 4, R"({"start":0,"v":[1.0,null,null,2.0]})"},
      {"one slot past the span", {{0, 1.0}, {2, 2.0}, {4, 3.0}}, 4, R"({"start":1,"v":[null,2.0,null,3.0]})"},
      {"far past the span", {{0, 1.0}, {1, 2.0}, {100, 3.0}}, 4, R"({"start":97,"v":[null,null,null,3.0]})"},
      {"extreme slots", {{INT64_MIN + 1, 1.0}, {INT64_MAX, 2.0}}, 2,
       R"({"start":9223372036854775806,"v":[null,2.0]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dense_json(to_dense(ring_of(c.points), c.capacity)), c.want);
  }
}

// A wall clock that jumps decades ahead (a box without a battery clock
// booting at the epoch) must not blow the file up with empty slots.
TEST(ToDense, ClockJumpOfDecadesStaysWithinTheTierSpan) {
  const int64_t boot = 100;                          // minutes after 1970
  const int64_t synced = 1'700'000'000 / 60;         // about 2023
  TierSeries ring = ring_of({{boot, 1.0}, {boot + 1, 2.0}, {synced, 3.0}, {synced + 1, 4.0}});
  Dense d = to_dense(ring, TIERS[0].capacity);
  EXPECT_EQ(d.v.size(), TIERS[0].capacity);
  EXPECT_EQ(d.start, synced + 1 - static_cast<int64_t>(TIERS[0].capacity - 1));
  EXPECT_EQ(d.v[d.v.size() - 2], 3.0);
  EXPECT_EQ(d.v.back(), 4.0);
}

TEST(TiersForFile, RendersTiersInOrderWithRoundedOpenBuckets) {
  HistoryState h;
  h.tier_series[0].emplace("sta:b:tx", ring_of({{5, 2.5}}));
  h.tier_series[0].emplace("agg:5G:rx", ring_of({{5, 2.0}, {7, 3.25}}));
  h.tier_open[0].emplace("sta:b:tx", OpenBucket{8, 1.23456, 3});
  h.tier_open[0].emplace("agg:5G:rx", OpenBucket{8, 0.0, 0});  // nothing recorded: not written
  h.tier_open[0].emplace("agg:2.4G:tx", OpenBucket{-2, -0.0625, 1});
  h.tier_open[2].emplace("chan:wlan0:5180:busy", OpenBucket{470000, 41.9996, 2});

  File f;
  f.saved = 1700000000.25;
  f.tiers = tiers_for_file(h);
  EXPECT_EQ(render_history_file(f),
            R"({"version":1,"saved":1700000000.25,"tiers":[)"
            R"({"name":"1m","secs":60.0,"series":{"agg:5G:rx":{"start":5,"v":[2.0,null,3.25]},)"
            R"("sta:b:tx":{"start":5,"v":[2.5]}},"open":{"agg:2.4G:tx":[-2,-0.063,1],"sta:b:tx":[8,1.235,3]}},)"
            R"({"name":"10m","secs":600.0,"series":{},"open":{}},)"
            R"({"name":"1h","secs":3600.0,"series":{},"open":{"chan:wlan0:5180:busy":[470000,42.0,2]}}]})");
}

Slots slots_of(const TierSeries& r) {
  Slots out;
  for (const TierPoint& p : r) out.emplace_back(p.slot, p.v);
  return out;
}

TEST(RestoreTiers, KeepsPointsWithinTheSpanAtTheirSlots) {
  // "1m": span 86400 s; the point of slot s has the time 60 s + 30. The
  // clock stands exactly one span after the centre of slot first_kept.
  const int64_t first_kept = 98560;
  const double now = tier_point_time(first_kept, 60.0) + 86400.0;
  File f;
  Tier t{"1m", 60.0, {}, {}};
  // Slot first_kept - 1 lies 60 s beyond the span: too old.
  t.series["part"] = Dense{first_kept - 2, {1.0, 2.0, 3.0, std::nullopt, 5.0}};
  t.series["old"] = Dense{10, {1.0, 2.0}};
  t.series["empty"] = Dense{first_kept, {std::nullopt, std::nullopt}};
  t.open["old"] = OpenBucket{11, 4.5, 2};
  t.open["gone"] = OpenBucket{3, 1.0, 1};  // no age check for open buckets
  f.tiers.push_back(t);
  // A second copy of a tier replaces the series of the first.
  Tier again{"1h", 3600.0, {}, {}};
  again.series["k"] = Dense{static_cast<int64_t>(now / 3600.0) - 1, {9.0}};
  Tier again2{"1h", 3600.0, {}, {}};
  again2.series["k"] = Dense{static_cast<int64_t>(now / 3600.0), {7.0}};
  f.tiers.push_back(again);
  f.tiers.push_back(again2);

  HistoryState h;
  h.tier_series[0]["other"] = ring_of({{1, 1.0}});
  h.tier_series[0]["part"] = ring_of({{2, 2.0}});
  // Each restored series counts, also one restored twice.
  EXPECT_EQ(restore_tiers(h, f, now), 3u);
  EXPECT_EQ(slots_of(h.tier_series[0]["part"]), (Slots{{first_kept, 3.0}, {first_kept + 2, 5.0}}));
  EXPECT_EQ(h.tier_series[0].count("old"), 0u);
  EXPECT_EQ(h.tier_series[0].count("empty"), 0u);
  EXPECT_EQ(h.tier_series[0].count("other"), 1u);
  EXPECT_EQ(slots_of(h.tier_series[2]["k"]), (Slots{{static_cast<int64_t>(now / 3600.0), 7.0}}));
  ASSERT_EQ(h.tier_open[0].size(), 2u);
  EXPECT_EQ(h.tier_open[0]["old"].bucket, 11);
  EXPECT_EQ(h.tier_open[0]["old"].sum, 4.5);
  EXPECT_EQ(h.tier_open[0]["old"].count, 2u);
}

TEST(RestoreTiers, SeriesAllOutsideTheirSpanRestoreOnlyOpenBuckets) {
  File f;
  Tier t{"10m", 600.0, {}, {}};
  t.series["a"] = Dense{0, {1.0, 2.0}};
  t.series["b"] = Dense{5, {3.0}};
  t.open["a"] = OpenBucket{2, 6.0, 3};
  f.tiers.push_back(t);
  HistoryState h;
  EXPECT_EQ(restore_tiers(h, f, 1e9), 0u);
  EXPECT_TRUE(h.tier_series[1].empty());
  EXPECT_EQ(h.tier_open[1].count("a"), 1u);
}

TEST(RestoreTiers, NeverHoldsMoreThanTheTierCapacity) {
  // Points ahead of the clock are all young enough; a tier still keeps only
  // its capacity, the newest.
  File f;
  Tier t{"1h", 3600.0, {}, {}};
  Dense d{1000, Cells(TIERS[2].capacity + 10, 1.0)};
  d.v.back() = 2.0;
  t.series["k"] = d;
  t.series["overflow"] = Dense{INT64_MAX - 1, {1.0, 2.0, 3.0}};
  f.tiers.push_back(t);
  HistoryState h;
  EXPECT_EQ(restore_tiers(h, f, 0.0), 2u);
  const TierSeries& r = h.tier_series[2]["k"];
  EXPECT_EQ(r.size(), TIERS[2].capacity);
  EXPECT_EQ(r.back().v, 2.0);
  EXPECT_EQ(r.front().slot, 1010);
  EXPECT_EQ(h.tier_series[2]["overflow"].size(), 2u);
}

// ---- the seconds of tier points ------------------------------------------

std::vector<std::optional<double>> covers_of(const TierSeries& r) {
  std::vector<std::optional<double>> out;
  for (size_t i = 0; i < r.size(); ++i) out.push_back(cover_secs(r.cover(i)));
  return out;
}

// The seconds each point and open bucket stands for survive a save and a
// restart; where they are not known (a series or bucket from a file written
// without them) nothing is written, and the file reads as before.
TEST(HistoryFileRoundTrip, SecondsOfPointsAndOpenBucketsReadBack) {
  HistoryState h;
  // Five minutes of ticks from a slot border; "agg" only from the third
  // minute, so that its first minute point covers 40 s.
  for (double t = 60000.0; t < 60300.0; t += 2.0) {
    history_record(h, "chan:c:busy", 50.0, t);
    if (t >= 60140.0) history_record(h, "agg:5G:tx", 100.0, t);
  }
  // a series restored from an older file, with one new point after it
  h.tier_series[0]["old"] = ring_of({{990, 1.0}, {991, 2.0}});
  h.tier_series[0]["old"].push_back({999, 3.0}, cover_of(30.0));
  h.tier_series[0]["older"] = ring_of({{990, 1.0}});
  h.tier_open[0]["older"] = OpenBucket{1000, 2.0, 1};

  File f;
  f.tiers = tiers_for_file(h);
  const std::string text = render_history_file(f);
  EXPECT_NE(text.find(R"("old":{"start":990,"v":[1.0,2.0,null,null,null,null,null,null,null,3.0],)"
                      R"("cover":[null,null,null,null,null,null,null,null,null,30.0]})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("older":{"start":990,"v":[1.0]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("open":{"agg:5G:tx":[1004,3000.0,30],"chan:c:busy":[1004,1500.0,30],"older":[1000,2.0,1]},)"
                      R"("open_cover":{"agg:5G:tx":60.0,"chan:c:busy":60.0}})"),
            std::string::npos)
      << text;

  auto back = read_history_file(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  HistoryState r;
  restore_tiers(r, *back, 60300.0);
  for (size_t t = 0; t < TIERS.size(); ++t) {
    SCOPED_TRACE(TIERS[t].name);
    for (const auto& [key, ring] : h.tier_series[t]) {
      ASSERT_TRUE(r.tier_series[t].contains(key)) << key;
      EXPECT_EQ(covers_of(r.tier_series[t].at(key)), covers_of(ring)) << key;
    }
    for (const auto& [key, b] : h.tier_open[t]) {
      ASSERT_TRUE(r.tier_open[t].contains(key)) << key;
      const double secs = r.tier_open[t].at(key).secs;
      if (std::isnan(b.secs)) {
        EXPECT_TRUE(std::isnan(secs)) << key;
      } else {
        EXPECT_DOUBLE_EQ(secs, b.secs) << key;
      }
    }
  }
  EXPECT_EQ(covers_of(r.tier_series[0].at("agg:5G:tx")), (std::vector<std::optional<double>>{40.0, 60.0}));
  EXPECT_DOUBLE_EQ(r.tier_open[2].at("agg:5G:tx").secs, 160.0);
  // After the restart the open slot goes on adding its seconds, from the
  // second tick on (the first has no tick before it).
  history_record(r, "agg:5G:tx", 100.0, 60300.0);
  history_record(r, "agg:5G:tx", 100.0, 60302.0);
  EXPECT_DOUBLE_EQ(r.tier_open[2].at("agg:5G:tx").secs, 162.0);
}

TEST(ReadHistoryFile, SecondsAreOptionalInEveryForm) {
  struct Case {
    const char* name;
    const char* tier;
    std::optional<double> point;  // the seconds of the restored point of slot 1000
    std::optional<double> open;   // those of the open bucket
  } cases[] = {
      {"written before they were kept", R"({"name":"1m","secs":60.0,"series":{"k":{"start":1000,"v":[2.0]}},"open":{"k":[1001,4.0,2]}})",
       std::nullopt, std::nullopt},
      {"members", R"({"open_cover":{"k":3.5},"name":"1m","secs":60.0,"series":{"k":{"cover":[42.0],"start":1000,"v":[2.0]}},"open":{"k":[1001,4.0,2]}})",
       42.0, 3.5},
      {"positional", R"(["1m",60.0,{"k":[1000,[2.0],[42.0]]},{"k":[1001,4.0,2]},{"k":3.5}])", 42.0, 3.5},
      {"positional without", R"(["1m",60.0,{"k":[1000,[2.0]]},{"k":[1001,4.0,2]}])", std::nullopt, std::nullopt},
      {"null seconds", R"({"name":"1m","secs":60.0,"series":{"k":{"start":1000,"v":[2.0],"cover":[null]}},"open":{}})",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = read_history_file(std::string(R"({"version":1,"saved":0.0,"tiers":[)") + c.tier + "]}");
    ASSERT_TRUE(f.has_value()) << f.error();
    HistoryState h;
    EXPECT_EQ(restore_tiers(h, *f, 60000.0), 1u);
    EXPECT_EQ(covers_of(h.tier_series[0].at("k")), (std::vector<std::optional<double>>{c.point}));
    if (h.tier_open[0].contains("k")) {
      const double secs = h.tier_open[0].at("k").secs;
      EXPECT_EQ(std::isnan(secs) ? std::nullopt : std::optional<double>(secs), c.open);
    }
  }
  // seconds are numbers, and there is no room for more than the values
  for (const char* bad : {R"({"name":"1m","secs":60.0,"series":{"k":{"start":1,"v":[],"cover":["x"]}},"open":{}})",
                          R"({"name":"1m","secs":60.0,"series":{},"open":{},"open_cover":{"k":null}})",
                          R"(["1m",60.0,{"k":[1,[],[],0]},{}])"}) {
    EXPECT_FALSE(read_history_file(std::string(R"({"version":1,"saved":0.0,"tiers":[)") + bad + "]}").has_value()) << bad;
  }
}

// ---- limits while reading -----------------------------------------------

// n slots: 1.0, 2.0, ... n, so that a slot's value tells which one it is.
std::string values(size_t n) {
  std::string out = "[";
  for (size_t i = 1; i <= n; ++i) out += (i > 1 ? "," : "") + std::to_string(i) + ".0";
  return out + "]";
}

// A series longer than its tier (a file written across a jump of the wall
// clock) costs only its oldest slots, never the rest of the file.
TEST(ReadHistoryFile, KeepsTheNewestSlotsOfASeriesLongerThanItsTier) {
  struct Case {
    const char* name;
    std::string tier;
    size_t given;  // slots in the file
    size_t kept;   // the newest of them, read
  } cases[] = {
      {"1m full", R"({"name":"1m","secs":60.0,"series":{"k":{"start":1,"v":)" + values(1440) + R"(}},"open":{}})",
       1440, 1440},
      {"1m one over", R"({"name":"1m","secs":60.0,"series":{"k":{"start":1,"v":)" + values(1441) + R"(}},"open":{}})",
       1441, 1440},
      {"1m clock jump", R"({"name":"1m","secs":60.0,"series":{"k":{"start":1,"v":)" + values(5001) + R"(}},"open":{}})",
       5001, 1440},
      // Whole blocks of the capacity and a remainder are dropped.
      {"1m many blocks", R"({"name":"1m","secs":60.0,"series":{"k":{"start":1,"v":)" + values(4 * 1440 + 7) +
                             R"(}},"open":{}})",
       4 * 1440 + 7, 1440},
      {"positional 1h one over", R"(["1h",3600.0,{"k":[1,)" + values(8761) + R"(]},{}])", 8761, 8760},
      {"v before start", R"({"name":"1m","secs":60.0,"series":{"k":{"v":)" + values(1500) + R"(,"start":1}},"open":{}})",
       1500, 1440},
      // Before the tier is named, the largest capacity of any tier holds.
      {"series first", R"({"series":{"k":{"start":1,"v":)" + values(8760) + R"(}},"name":"1m","secs":60.0,"open":{}})",
       8760, 8760},
      {"series first, over every tier",
       R"({"series":{"k":{"start":1,"v":)" + values(8761) + R"(}},"name":"1m","secs":60.0,"open":{}})", 8761, 8760},
      {"unknown tier", R"({"name":"2h","secs":7200.0,"series":{"k":{"start":1,"v":)" + values(8761) + R"(}},"open":{}})",
       8761, 8760},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = read_history_file(R"({"version":1,"saved":0.0,"tiers":[)" + c.tier + R"(,)" +
                               R"({"name":"10m","secs":600.0,"series":{"after":{"start":3,"v":[4.5]}},"open":{}}]})");
    ASSERT_TRUE(f.has_value()) << f.error();
    ASSERT_EQ(f->tiers.size(), 2u);
    const Dense& d = f->tiers[0].series.at("k");
    ASSERT_EQ(d.v.size(), c.kept);
    // Slot start + i still holds the value it had in the file.
    EXPECT_EQ(d.start, 1 + static_cast<int64_t>(c.given - c.kept));
    EXPECT_EQ(d.v.front(), static_cast<double>(c.given - c.kept + 1));
    EXPECT_EQ(d.v.back(), static_cast<double>(c.given));
    // What follows the long series is read as usual.
    EXPECT_EQ(f->tiers[1].series.at("after").v, Cells{4.5});
  }
  // A series whose newest slots lie beyond the 64-bit range has no point.
  auto f = read_history_file(R"({"version":1,"saved":0.0,"tiers":[{"name":"1m","secs":60.0,"series":{"k":{"start":)" +
                             std::to_string(INT64_MAX - 10) + R"(,"v":)" + values(1500) + R"(}},"open":{}}]})");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_TRUE(f->tiers[0].series.at("k").v.empty());
}

// The seconds of an over-long series stay paired with the slots they
// belong to, whatever their own length and order.
TEST(ReadHistoryFile, SecondsOfAnOverlongSeriesStayWithTheirSlots) {
  const std::string v = values(1500);  // slot i holds i + 1
  struct Case {
    const char* name;
    std::string series;
    size_t cover_kept;
  } cases[] = {
      {"same length", R"({"start":1,"v":)" + v + R"(,"cover":)" + values(1500) + "}", 1440},
      {"cover first", R"({"cover":)" + values(1500) + R"(,"start":1,"v":)" + v + "}", 1440},
      {"cover shorter", R"({"start":1,"v":)" + v + R"(,"cover":)" + values(100) + "}", 40},
      {"cover ends inside the kept slots", R"({"start":1,"v":)" + v + R"(,"cover":)" + values(1000) + "}", 940},
      // Only a damaged file has more seconds than slots: the newest of them
      // belong to no slot, and those that did were cut with the rest.
      {"cover longer", R"({"start":1,"v":)" + v + R"(,"cover":)" + values(5000) + "}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = read_history_file(R"({"version":1,"saved":0.0,"tiers":[{"name":"1m","secs":60.0,"series":{"k":)" +
                               c.series + R"(},"open":{}}]})");
    ASSERT_TRUE(f.has_value()) << f.error();
    const Dense& d = f->tiers[0].series.at("k");
    ASSERT_EQ(d.v.size(), 1440u);
    EXPECT_EQ(d.start, 61);
    ASSERT_LE(d.cover.size(), d.v.size());
    size_t known = 0;
    for (size_t i = 0; i < d.cover.size(); ++i) {
      if (!d.cover[i]) continue;
      ++known;
      ASSERT_EQ(d.cover[i], d.v[i]) << "slot " << i;
    }
    EXPECT_EQ(known, c.cover_kept);
  }
}

// Random tiers with the extremes a long-running daemon can hold (huge sums,
// values that are not numbers, keys that are not UTF-8), their newest slot
// near `newest`.
class RandomHistory {
 public:
  uint64_t next() {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    return x_ * 0x2545F4914F6CDD1DULL;
  }
  double value() {
    switch (next() % 10) {
      case 0: return 1e306;
      case 1: return -1.7976931348623157e308;
      case 2: return std::numeric_limits<double>::infinity();
      case 3: return std::nan("");
      case 4: return 5e-324;
      default: return static_cast<double>(next() % 2000001) / 100.0 - 10000.0;
    }
  }
  // Up to `most` series per tier of up to `points` points each.
  HistoryState make(int64_t newest, size_t most = 6, size_t points = 40) {
    HistoryState h;
    for (size_t t = 0; t < TIERS.size(); ++t) {
      const size_t count = next() % most;
      for (size_t k = 0; k < count; ++k) {
        std::string key = "sta:" + std::to_string(next() % 50) + ":tx";
        if (next() % 4 == 0) key += "\xff\xc3";  // not UTF-8: repaired on the way out
        if (next() % 8 == 0) key += "\"\\\n";    // escaped on the way out
        TierSeries ring;
        int64_t slot = newest - static_cast<int64_t>(next() % TIERS[t].capacity);
        const bool covered = next() % 2;
        for (size_t n = next() % points; n > 0 && slot <= newest; --n) {
          // One draw per statement: the order in which a call's arguments
          // are worked out differs between compilers and targets.
          const double v = value();
          const Cover c = covered && next() % 3 ? cover_of(static_cast<double>(next() % 70)) : NO_COVER;
          ring.push_back(TierPoint{slot, v}, c);
          slot += 1 + static_cast<int64_t>(next() % 30);
        }
        if (!ring.empty()) h.tier_series[t].insert_or_assign(key, std::move(ring));
        if (next() % 2) {
          h.tier_open[t].insert_or_assign(
              key, OpenBucket{newest + 1, value(), static_cast<uint32_t>(next()),
                              next() % 2 ? static_cast<double>(next() % 100) : std::nan("")});
        }
      }
    }
    return h;
  }

 private:
  uint64_t x_ = 0x9E3779B97F4A7C15ULL;
};

// What the daemon writes, it reads back.
TEST(HistoryFileRoundTrip, EveryExportedStateReadsBack) {
  RandomHistory random;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const int64_t newest = static_cast<int64_t>(random.next() % 4000000000ULL) - 2000000000;
    HistoryState h = random.make(newest);
    File f;
    f.saved = 1.0;
    f.tiers = tiers_for_file(h);
    auto back = read_history_file(render_history_file(f));
    ASSERT_TRUE(back.has_value()) << back.error();
    HistoryState restored;
    const double now = TIERS[0].step * (static_cast<double>(newest) + 0.5);
    restore_tiers(restored, *back, now);
    for (size_t t = 0; t < TIERS.size(); ++t) {
      // Points at or within the span of `now` come back at their slots;
      // those that are not numbers come back as gaps.
      for (const auto& [key, ring] : h.tier_series[t]) {
        Slots want;
        for (const TierPoint& p : ring) {
          if (std::isfinite(p.v) && now - tier_point_time(p.slot, TIERS[t].step) <= TIERS[t].step * TIERS[t].capacity) {
            want.emplace_back(p.slot, p.v);
          }
        }
        auto it = restored.tier_series[t].find(make_valid_utf8(key));
        if (want.empty()) continue;
        ASSERT_NE(it, restored.tier_series[t].end()) << key;
        Slots got;
        for (const TierPoint& p : it->second) got.emplace_back(p.slot, p.v);
        EXPECT_EQ(got, want) << key;
      }
      for (const auto& [key, b] : h.tier_open[t]) {
        auto it = restored.tier_open[t].find(make_valid_utf8(key));
        if (!std::isfinite(b.sum) || b.count == 0) {
          EXPECT_EQ(it, restored.tier_open[t].end()) << key;
          continue;
        }
        ASSERT_NE(it, restored.tier_open[t].end()) << key;
        EXPECT_EQ(it->second.sum, round_to(b.sum, 3)) << key;
        EXPECT_EQ(it->second.count, b.count);
      }
    }
  }
}

// Everything a restored history holds, comparable.
std::string state_text(const HistoryState& h) {
  std::string out;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    for (const auto& [key, ring] : h.tier_series[i]) {
      out += std::to_string(i) + " " + key + ":";
      for (size_t k = 0; k < ring.size(); ++k) {
        out += " " + std::to_string(ring[k].slot) + "=" + std::to_string(ring[k].v) + "/" + std::to_string(ring.cover(k));
      }
      out += "\n";
    }
    std::map<std::string, OpenBucket> open(h.tier_open[i].begin(), h.tier_open[i].end());
    for (const auto& [key, b] : open) {
      out += std::to_string(i) + " open " + key + ": " + std::to_string(b.bucket) + " " + std::to_string(b.sum) + " " +
             std::to_string(b.count) + " " + std::to_string(b.secs) + "\n";
    }
  }
  return out;
}

// Restoring while reading restores exactly what reading the whole file and
// then restoring it does, and refuses what it refuses with the same words:
// for files in every form the reader takes (members in any order, records
// as arrays, a key or a tier given twice, the later copy of a series with
// no point left), and for damaged copies of them.
TEST(RestoreHistoryFile, RestoresWhatReadingAndThenRestoringDoes) {
  const double now = 1.7e9;
  const std::string m = std::to_string(static_cast<int64_t>(now / 60.0) - 5);
  const std::string h = std::to_string(static_cast<int64_t>(now / 3600.0) - 5);
  RandomHistory random;
  File written;
  written.saved = 2.5;
  written.tiers = tiers_for_file(random.make(static_cast<int64_t>(now / 60.0), 6, 200));
  const std::string bases[] = {
      render_history_file(written),
      // series before the tier's name, open_cover before open, a key twice
      // (the later copy too old), unknown members
      R"({"tiers":[{"series":{"a":{"v":[1.5,null,2.5],"cover":[30.0],"start":)" + m + R"(},"b":{"start":)" + m +
          R"(,"v":[4.0]}},"open_cover":{"o":12.5},"x":[1],"secs":60.0,"name":"1m","open":{"o":[)" + m +
          R"(,3.0,2],"p":[1,1.0,1]}},{"name":"1m","secs":60.0,"series":{"a":{"start":)" + m +
          R"(,"v":[7.0]},"b":{"start":)" + m + R"(,"v":[8.0]},"b":{"start":1,"v":[9.0]}},"open":{"o":[1,1.0,1]}}],"saved":0,"version":1})",
      // records as arrays, a tier given twice, tiers that match no row
      R"([1,0.0,[["1h",3600.0,{"k":[)" + h + R"(,[1.0,2.0],[3600.0]]},{"k":[)" + h + R"(,5.0,1]},{"k":7.5}],)"
          R"(["1h",3600,{"k":[)" + h + R"(,[null,3.0]]},{}],["1h",3600.5,{"z":[)" + h + R"(,[1.0]]},{"z":[1,1.0,1]}],)"
          R"(["2h",7200.0,{"z":[1,[1.0]]},{}]]])",
  };
  testing::Damage damage;
  for (const std::string& base : bases) {
    for (int round = 0; round < 400; ++round) {
      const std::string text = round == 0 ? base : damage.of(base);
      SCOPED_TRACE(text.substr(0, 300));
      HistoryState streamed;
      auto got = restore_history_file(text, streamed, now);
      auto read = read_history_file(text);
      ASSERT_EQ(got.has_value(), read.has_value()) << (got ? read.error() : got.error());
      if (!got) {
        EXPECT_EQ(got.error(), read.error());
        continue;
      }
      HistoryState whole;
      EXPECT_EQ(got->series, restore_tiers(whole, *read, now));
      EXPECT_EQ(got->version, read->version);
      EXPECT_EQ(state_text(streamed), state_text(whole));
      if (round == 0) {
        EXPECT_NE(state_text(whole), "");
      }
    }
  }
}

// ---- writing the file piece by piece --------------------------------------

// The file's records written whole by the JSON writer, as their schema
// reads: what the file's text must be.
std::string records_text(const File& f) {
  JsonWriter w;
  w.begin_object();
  w.member("version", f.version);
  w.member("saved", f.saved);
  w.key("tiers");
  w.begin_array();
  for (const Tier& t : f.tiers) {
    w.begin_object();
    w.member("name", t.name);
    w.member("secs", t.secs);
    w.key("series");
    w.begin_object();
    for (const auto& [key, dense] : t.series) w.member(key, dense);
    w.end_object();
    w.key("open");
    w.begin_object();
    for (const auto& [key, b] : t.open) {
      w.key(key);
      w.begin_array();
      w.integer(b.bucket);
      w.number(b.sum);
      w.uinteger(b.count);
      w.end_array();
    }
    w.end_object();
    if (!t.open_cover.empty()) {
      w.key("open_cover");
      w.begin_object();
      for (const auto& [key, secs] : t.open_cover) w.member(key, secs);
      w.end_object();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// Keeps what it is given, piece by piece; refuses a write once it holds
// `fail_after` pieces.
class PieceSink : public HistoryFileSink {
 public:
  explicit PieceSink(size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  bool write(std::string_view text) override {
    if (pieces.size() >= fail_after_) return false;
    pieces.emplace_back(text);
    return true;
  }
  bool restart() override {
    pieces.clear();
    ++restarts;
    return true;
  }
  std::string text() const {
    std::string out;
    for (const std::string& p : pieces) out += p;
    return out;
  }
  std::vector<std::string> pieces;
  int restarts = 0;

 private:
  size_t fail_after_;
};

std::string written_text(const HistoryState& h, double saved, size_t max_bytes = HISTORY_FILE_MAX_BYTES,
                         std::optional<HistoryFileWrite>* result = nullptr) {
  TierSnapshot s;
  snapshot_tiers(h, s);
  PieceSink sink;
  auto wrote = write_history_file(s, saved, sink, max_bytes);
  EXPECT_TRUE(wrote.has_value());
  if (result) *result = wrote;
  if (wrote) {
    EXPECT_EQ(wrote->bytes, sink.text().size());
  }
  return sink.text();
}

// The text written piece by piece is the file's records, byte for byte,
// whatever the tiers hold; no piece is much longer than the pieces are
// meant to be.
TEST(WriteHistoryFile, WritesTheRecordsPieceByPiece) {
  RandomHistory random;
  int several = 0;  // rounds whose text needs several pieces
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const int64_t newest = static_cast<int64_t>(random.next() % 4000000000ULL) - 2000000000;
    // Every tenth state is large enough for several pieces.
    HistoryState h = round % 10 == 0 ? random.make(newest, 40, 2000) : random.make(newest);
    File f;
    f.saved = 1700000000.25;
    f.tiers = tiers_for_file(h);
    TierSnapshot s;
    snapshot_tiers(h, s);
    PieceSink sink;
    auto wrote = write_history_file(s, f.saved, sink);
    ASSERT_TRUE(wrote.has_value());
    const std::string want = records_text(f);
    EXPECT_EQ(sink.text(), want);
    EXPECT_EQ(render_history_file(f), want);
    EXPECT_EQ(wrote->bytes, want.size());
    EXPECT_EQ(wrote->series_left_out, 0u);
    EXPECT_EQ(sink.restarts, 0);
    if (want.size() > 2 * HISTORY_FILE_PIECE_BYTES) {
      EXPECT_GT(sink.pieces.size(), 1u);
      ++several;
    }
    for (const std::string& p : sink.pieces) EXPECT_LT(p.size(), 2 * HISTORY_FILE_PIECE_BYTES);
  }
  EXPECT_GE(several, 3);
  // A sink that fails ends the writing.
  HistoryState big = random.make(1000000, 40, 2000);
  TierSnapshot s;
  snapshot_tiers(big, s);
  PieceSink failing(1);
  EXPECT_EQ(write_history_file(s, 0.0, failing), std::nullopt);
  EXPECT_EQ(failing.pieces.size(), 1u);
}

// A history that would write a file longer than a start reads is written
// without the owners it can best spare, as few as will do: clients (and keys
// of no kind the daemon records) least recently recorded first, then
// channels, the band totals last; each owner with its series of every tier
// and its open buckets.
TEST(WriteHistoryFile, NeverLongerThanAStartReads) {
  // A series of 30 points in every tier, the newest in hour `hour`.
  HistoryState h;
  auto series = [&](const std::string& key, int64_t hour) {
    for (size_t i = 0; i < TIERS.size(); ++i) {
      const int64_t newest = hour * static_cast<int64_t>(3600.0 / TIERS[i].step);
      TierSeries& ring = h.tier_series[i][key];
      for (int64_t k = 29; k >= 0; --k) ring.push_back(TierPoint{newest - k, 12.5});
    }
  };
  series("agg:5G:tx", 1000);
  series("chan:wlan0:5180:busy", 1001);
  series("chan:wlan1:2437:busy", 1009);
  series("sta:02:00:00:00:00:01:tx", 1005);
  series("sta:02:00:00:00:00:01:rx", 1003);  // client 1's newest is 1005
  h.tier_open[2]["sta:02:00:00:00:00:01:rx"] = OpenBucket{1, 5.0, 2};
  series("sta:02:00:00:00:00:02:tx", 1004);
  h.tier_open[0]["sta:02:00:00:00:00:02:tx"] = OpenBucket{1008 * 60, 5.0, 2};  // client 2 is newer: 1008
  series("sta:02:00:00:00:00:03:tx", 1006);
  series("unknown:kind", 1002);

  const std::string whole = written_text(h, 1.0);
  // The state without some of its owners, written as a whole.
  auto without = [&](std::vector<std::string> gone) {
    HistoryState less = h;
    for (size_t i = 0; i < TIERS.size(); ++i) {
      std::erase_if(less.tier_series[i], [&](const auto& e) {
        return std::any_of(gone.begin(), gone.end(), [&](const std::string& g) { return e.first.starts_with(g); });
      });
      std::erase_if(less.tier_open[i], [&](const auto& e) {
        return std::any_of(gone.begin(), gone.end(), [&](const std::string& g) { return e.first.starts_with(g); });
      });
    }
    return written_text(less, 1.0);
  };
  struct Case {
    const char* name;
    std::vector<std::string> gone;  // in the order they go
  };
  const Case cases[] = {
      {"the unknown key, least recently recorded", {"unknown:kind"}},
      {"then client 1", {"unknown:kind", "sta:02:00:00:00:00:01:"}},
      {"then client 3", {"unknown:kind", "sta:02:00:00:00:00:01:", "sta:02:00:00:00:00:03:"}},
      {"then client 2", {"unknown:kind", "sta:02:00:00:00:00:01:", "sta:02:00:00:00:00:03:", "sta:02:00:00:00:00:02:"}},
      {"then the older channel",
       {"unknown:kind", "sta:02:00:00:00:00:01:", "sta:02:00:00:00:00:03:", "sta:02:00:00:00:00:02:",
        "chan:wlan0:5180:busy"}},
      {"the band totals last",
       {"unknown:kind", "sta:02:00:00:00:00:01:", "sta:02:00:00:00:00:03:", "sta:02:00:00:00:00:02:",
        "chan:wlan0:5180:busy", "chan:wlan1:2437:busy", "agg:5G:tx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = without(c.gone);
    // A limit one byte short of the text without the owners before the
    // last: exactly the owners named go.
    const std::string before = without(std::vector<std::string>(c.gone.begin(), c.gone.end() - 1));
    std::optional<HistoryFileWrite> wrote;
    const std::string text = written_text(h, 1.0, before.size() - 1, &wrote);
    EXPECT_EQ(text, want);
    ASSERT_TRUE(wrote.has_value());
    EXPECT_LE(text.size(), before.size() - 1);
    EXPECT_EQ(wrote->owners_left_out, c.gone.size());
    EXPECT_GT(wrote->series_left_out, 0u);
    EXPECT_TRUE(read_history_file(text).has_value());
  }
  // A limit the whole text keeps to writes it once, whole.
  std::optional<HistoryFileWrite> wrote;
  EXPECT_EQ(written_text(h, 1.0, whole.size(), &wrote), whole);
  EXPECT_EQ(wrote->series_left_out, 0u);
}

}  // namespace
}  // namespace corvane
