// The history under a wall clock that is wrong for a while, across stops and
// starts: what was held stays, what a clock ahead stamped goes once it is
// decided against, and the tiers record again once the clock is right. The
// monotonic clock is simulated; a restart goes through the history file's
// text as the saver writes it and a start reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "history.h"
#include "history_file.h"

namespace corvane {
namespace {

constexpr double HOURS_3 = 3 * 3600.0;
constexpr double YEAR = 365 * 86400.0;
const std::string BAND = "agg:5G:tx";
constexpr double SEEDED = 7.25;  // the value of every slot held before the run

// A daemon's history tick by tick: every 2 s of the monotonic clock it reads
// the wall clock `offset` seconds off the right time (`real`), records its
// keys and ages the history, as the collector does.
struct Sim {
  HistoryState h;
  double mono = 5000.0;
  double real = 1.8e9;
  double value = 1.0;
  std::vector<std::string> keys{BAND};

  void tick(double offset) {
    const double wall = real + offset;
    observe_clock(h, wall, mono);
    for (const std::string& k : keys) history_record(h, k, value, wall, 2.0);
    age_history(h, wall, 600.0);
    (void)clock_behind_report(h);
    mono += 2.0;
    real += 2.0;
  }
  void run(double secs, double offset) {
    for (double done = 0.0; done < secs; done += 2.0) tick(offset);
  }

  // The history file a stop saves (at the clock read last), read by a start
  // `down_s` later whose clock is `offset` off; `reboot` starts the
  // monotonic clock over.
  std::string restart(double down_s, double offset, bool reboot = false) {
    TierSnapshot snapshot;
    snapshot_tiers(h, snapshot);
    HistoryFileText text;
    write_history_file(snapshot, h.clock.clocks.empty() ? real : h.clock.wall, text);
    real += down_s;
    mono = reboot ? 30.0 : mono + down_s;
    std::string saved = text.take();
    start_from(saved, offset);
    return saved;
  }
  void start_from(const std::string& text, double offset) {
    HistoryState next;
    next.max_clients = h.max_clients;
    auto restored = restore_history_file(text, next, real + offset);
    ASSERT_TRUE(restored.has_value()) << restored.error();
    track_clients(next);
    note_restored(next);
    bound_client_history(next);
    h = std::move(next);
  }

  // Every slot of every tier of `key` up to the one before the right time's,
  // as a long run on a right clock leaves them, saved and read by a start
  // whose clock is `offset` off.
  void seed(const std::string& key, double offset) {
    HistoryState full;
    for (size_t i = 0; i < TIERS.size(); ++i) {
      const int64_t last = static_cast<int64_t>(std::floor(real / TIERS[i].step)) - 1;
      for (int64_t slot = last + 1 - static_cast<int64_t>(TIERS[i].capacity); slot <= last; ++slot) {
        full.tier_series[i][key].push_back(TierPoint{slot, SEEDED}, cover_of(TIERS[i].step));
      }
    }
    TierSnapshot snapshot;
    snapshot_tiers(full, snapshot);
    HistoryFileText text;
    write_history_file(snapshot, real, text);
    start_from(text.take(), offset);
  }

  int64_t present(size_t tier) const { return static_cast<int64_t>(std::floor((real - 2.0) / TIERS[tier].step)); }
  bool within_span(size_t tier, int64_t slot) const {
    return real - tier_point_time(slot, TIERS[tier].step) <= TIERS[tier].step * static_cast<double>(TIERS[tier].capacity);
  }
  // The seeded slots of `key` still within their span by the right time
  // that a tier does not hold: lost.
  size_t seeded_lost(const std::string& key, size_t tier, int64_t seeded_last) const {
    std::set<int64_t> held;
    if (auto it = h.tier_series[tier].find(key); it != h.tier_series[tier].end()) {
      for (const TierPoint& p : it->second) {
        if (p.v == SEEDED) held.insert(p.slot);
      }
    }
    if (auto it = h.tier_open[tier].find(key); it != h.tier_open[tier].end()) held.insert(it->second.bucket);
    size_t lost = 0;
    for (int64_t slot = seeded_last + 1 - static_cast<int64_t>(TIERS[tier].capacity); slot <= seeded_last; ++slot) {
      lost += within_span(tier, slot) && !held.contains(slot);
    }
    return lost;
  }
  // Whether every tier records `key` at the right time.
  bool records_now(const std::string& key) const {
    for (size_t i = 0; i < TIERS.size(); ++i) {
      auto it = h.tier_open[i].find(key);
      if (it == h.tier_open[i].end() || it->second.bucket != present(i)) return false;
    }
    return true;
  }
  // Slots of any tier after the one of the right time.
  size_t slots_ahead() const {
    size_t n = 0;
    for (size_t i = 0; i < TIERS.size(); ++i) {
      for (const auto& [key, ring] : h.tier_series[i]) {
        for (const TierPoint& p : ring) n += p.slot > present(i);
      }
      for (const auto& [key, b] : h.tier_open[i]) n += b.bucket > present(i);
    }
    return n;
  }
  // Ticks on a right clock until every tier records `key` at the right time.
  std::optional<int> ticks_until_recording(const std::string& key, int limit) {
    for (int n = 0; n <= limit; ++n) {
      if (records_now(key)) return n;
      tick(0.0);
    }
    return std::nullopt;
  }
};

// The last slot of each tier that Sim::seed filled.
std::vector<int64_t> seeded_last(const Sim& s) {
  std::vector<int64_t> out;
  for (const TierSpec& t : TIERS) out.push_back(static_cast<int64_t>(std::floor(s.real / t.step)) - 1);
  return out;
}

void expect_nothing_seeded_lost(const Sim& s, const std::vector<int64_t>& last) {
  for (size_t i = 0; i < TIERS.size(); ++i) EXPECT_EQ(s.seeded_lost(BAND, i, last[i]), 0u) << TIERS[i].name;
}

// Started with the clock 3 h ahead of a full history (what it held then
// looks older than its span by that clock), set right after a while: what
// looked too old is kept aside however long the decision takes, and comes
// back once the right clock has lasted longer; also after a flap of the
// clock ahead, whose decision has nothing to do with it.
TEST(HistoryClock, WhatAStartAheadSetAsideComesBackWhenTheRightClockHasLastedLonger) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> ahead;  // seconds, offset
  } cases[] = {
      {"set right after 30 s", {{30.0, HOURS_3}}},
      {"set right after 300 s", {{300.0, HOURS_3}}},
      {"set right after 1200 s", {{1200.0, HOURS_3}}},
      {"a flap while ahead", {{10.0, HOURS_3}, {6.0, HOURS_3 + 3.0}, {14.0, HOURS_3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim s;
    const auto last = seeded_last(s);
    s.seed(BAND, c.ahead.front().second);
    double ahead_s = 0.0;
    for (const auto& [secs, offset] : c.ahead) {
      s.run(secs, offset);
      ahead_s += secs;
    }
    const auto again = s.ticks_until_recording(BAND, static_cast<int>(ahead_s / 2.0) + 2);
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(s.slots_ahead(), 0u);
    expect_nothing_seeded_lost(s, last);
  }
}

// Stopped before the right clock has outlasted the one ahead, and started
// again: the next run goes on deciding where this one stopped, so a stop and
// a start cost no more recording than running on would have, and what was
// held stays; also after a reboot, when the monotonic clock starts over.
TEST(HistoryClock, ARestartBeforeTheDecisionGoesOnDecidingWhereTheRunStopped) {
  struct Step {
    double secs, offset;
  };
  struct Case {
    const char* name;
    double start_offset;
    std::vector<Step> before;  // the run before the stop
    double down_s;
    bool reboot;
    int ticks;  // at most, until the tiers record again after the start
  } cases[] = {
      {"a start 3 h ahead, set right after 30 s, stopped 20 s later", HOURS_3, {{30.0, HOURS_3}, {20.0, 0.0}}, 3.0,
       false, 6 + 2},
      // After a reboot nothing tells that the clock read then carries on
      // the right one: it outlasts the one ahead by itself.
      {"the same with a reboot", HOURS_3, {{30.0, HOURS_3}, {20.0, 0.0}}, 40.0, true, 16 + 2},
      {"3 h ahead for 60 s while running, stopped 5 s after it was set right", 0.0,
       {{10.0, 0.0}, {60.0, HOURS_3}, {6.0, 0.0}}, 3.0, false, 23 + 2},
      {"a year ahead for 60 s, stopped while it is", 0.0, {{10.0, 0.0}, {60.0, YEAR}}, 3.0, false, 24 + 2},
      {"a start 3 h ahead for 60 s, stopped", HOURS_3, {{60.0, HOURS_3}}, 3.0, false, 30 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim s;
    const auto last = seeded_last(s);
    s.seed(BAND, c.start_offset);
    for (const Step& step : c.before) s.run(step.secs, step.offset);
    s.restart(c.down_s, 0.0, c.reboot);
    const auto again = s.ticks_until_recording(BAND, 400);
    ASSERT_TRUE(again.has_value());
    EXPECT_LE(*again, c.ticks);
    EXPECT_EQ(s.slots_ahead(), 0u);
    expect_nothing_seeded_lost(s, last);
    // Decided, the next start weighs no clock ahead of the right time.
    const auto file = read_history_file(s.restart(3.0, 0.0));
    ASSERT_TRUE(file.has_value());
    if (file->clock) {
      const SavedClock& at_save = file->clock->clocks[file->clock->present];
      for (const SavedClock& k : file->clock->clocks) EXPECT_LE(at_save.to + k.ahead - at_save.ahead, s.real);
    }
    EXPECT_TRUE(s.records_now(BAND) || s.ticks_until_recording(BAND, 1).has_value());
  }
}

// A clock ahead, for a minute or a moment, never makes a held client look
// idle: a newcomer gets tier data only once a held client has been idle for
// the idle time by the monotonic clock, as on a right clock.
TEST(HistoryClock, AClockAheadNeverGivesAHeldClientsPlaceToANewcomer) {
  const std::string a = "sta:02:00:00:00:00:0a:tx", b = "sta:02:00:00:00:00:0b:tx",
                    newcomer = "sta:02:00:00:00:00:0c:tx";
  struct Case {
    const char* name;
    double start_offset;
    std::vector<std::pair<double, double>> steps;  // seconds, offset, after a right minute
  } cases[] = {
      {"3 h ahead for 60 s", 0.0, {{60.0, 0.0}, {60.0, HOURS_3}, {30.0, 0.0}}},
      {"a year ahead for 4 s", 0.0, {{60.0, 0.0}, {4.0, YEAR}, {30.0, 0.0}}},
      {"a start 3 h ahead, set right after 30 s", HOURS_3, {{30.0, HOURS_3}, {30.0, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim s;
    s.h.max_clients = 2;
    s.keys = {BAND, a, b};
    // Both held clients were recorded up to the stop before this start.
    s.run(120.0, 0.0);
    s.restart(5.0, c.start_offset);
    s.keys = {BAND, b, newcomer};  // a pauses
    for (const auto& [secs, offset] : c.steps) s.run(secs, offset);
    EXPECT_TRUE(s.h.client_seen.contains("sta:02:00:00:00:00:0a"));
    EXPECT_FALSE(s.h.client_seen.contains("sta:02:00:00:00:00:0c"));
    EXPECT_TRUE(s.h.tier_series[2].contains(a) || s.h.tier_open[2].contains(a));
    // The mirror: once a has been idle for the idle time, the newcomer
    // takes its place (a client restored from a file counts as seen up to
    // the middle of its newest slot, so up to half an hour more).
    s.run(CLIENT_IDLE_S + 1800.0, 0.0);
    EXPECT_FALSE(s.h.client_seen.contains("sta:02:00:00:00:00:0a"));
    EXPECT_TRUE(s.h.client_seen.contains("sta:02:00:00:00:00:0c"));
  }
}

// What the history holds as a tick ends: per tier and key, the slots of its
// points, of its open bucket and of what it keeps aside, ascending.
using Held = std::map<std::pair<size_t, std::string>, std::vector<int64_t>>;
Held held_slots(const HistoryState& h) {
  Held out;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    for (const auto* map : {&h.tier_series[i], &h.set_aside[i]}) {
      for (const auto& [key, ring] : *map) {
        std::vector<int64_t>& slots = out[{i, key}];
        for (const TierPoint& p : ring) slots.push_back(p.slot);
      }
    }
    for (const auto& [key, b] : h.tier_open[i]) out[{i, key}].push_back(b.bucket);
  }
  for (auto& [where, slots] : out) {
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  }
  return out;
}

// Random wall clocks against the history, with stops and starts between:
// after every tick no tier series holds two points of one slot and its
// slots only rise; a slot held and still within its span by the right time
// is lost only as the rule allows: it lies after what the clock read now or
// the right time reads (a clock that lasted longer decided against the one
// that stamped it), or was pushed out of a full tier by a later slot; and
// once the clock has been right for longer than all else, the tiers record
// at the right time and hold nothing ahead of it.
TEST(HistoryClock, RandomClocksNeverCostMoreThanWhatTheWrongClocksRecorded) {
  const std::vector<double> offsets{0.0,      3.0,         -5.0,          90.0, -600.0,       HOURS_3,
                                    -HOURS_3, 86400.0 * 2, -86400.0 * 3, YEAR, HOURS_3 + 3.0};
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Sim s;
    s.keys = {BAND, "chan:c:busy", "sta:02:00:00:00:00:01:tx"};
    if (seed % 2) s.seed(BAND, 0.0);
    double wrong_s = 0.0;
    Held before = held_slots(s.h);
    for (int stretch = 0; stretch < 12; ++stretch) {
      const double offset = rng() % 3 == 0 ? 0.0 : offsets[rng() % offsets.size()];
      const int ticks = 1 + static_cast<int>(rng() % 40);
      if (offset != 0.0) wrong_s += ticks * 2.0;
      if (rng() % 6 == 0) {
        const double down_s = static_cast<double>(rng() % 30);
        const bool reboot = rng() % 2 == 0;
        s.restart(down_s, offset, reboot);
      }
      for (int k = 0; k < ticks; ++k) {
        // A client that comes and goes.
        s.keys.back() = rng() % 4 ? "sta:02:00:00:00:00:01:tx" : "sta:02:00:00:00:00:02:tx";
        s.tick(offset);
        const Held now = held_slots(s.h);
        for (size_t i = 0; i < TIERS.size(); ++i) {
          for (const auto& [key, ring] : s.h.tier_series[i]) {
            for (size_t p = 1; p < ring.size(); ++p) ASSERT_LT(ring[p - 1].slot, ring[p].slot) << key;
            auto open = s.h.tier_open[i].find(key);
            if (open != s.h.tier_open[i].end() && !ring.empty()) {
              ASSERT_LT(ring.back().slot, open->second.bucket) << key << " tier " << i << " stretch " << stretch << " tick " << k;
            }
          }
        }
        for (const auto& [where, slots] : before) {
          const auto& [tier, key] = where;
          const auto kept = now.find(where);
          std::vector<int64_t> gone;
          std::set_difference(slots.begin(), slots.end(), kept == now.end() ? slots.end() : kept->second.begin(),
                              kept == now.end() ? slots.end() : kept->second.end(), std::back_inserter(gone));
          if (kept == now.end()) gone = slots;
          const int64_t read_now = static_cast<int64_t>(std::floor((s.real - 2.0 + offset) / TIERS[tier].step));
          auto ring = s.h.tier_series[tier].find(key);
          for (int64_t slot : gone) {
            if (!s.within_span(tier, slot) || slot > std::min(s.present(tier), read_now)) continue;
            // Pushed out of a full tier by newer slots.
            if (ring != s.h.tier_series[tier].end() && ring->second.size() >= TIERS[tier].capacity &&
                ring->second.front().slot > slot) {
              continue;
            }
            FAIL() << "lost " << TIERS[tier].name << " " << key << " slot " << slot << " at tick " << k
                   << " of stretch " << stretch << " (offset " << offset << ")";
          }
        }
        before = now;
      }
    }
    // Right for longer than every wrong stretch together.
    s.run(wrong_s + 4.0, 0.0);
    for (size_t i = 0; i < TIERS.size(); ++i) {
    }
    EXPECT_TRUE(s.records_now(BAND));
    EXPECT_EQ(s.slots_ahead(), 0u);
  }
}

}  // namespace
}  // namespace corvane
