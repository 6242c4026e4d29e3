#include "history.h"

#include <algorithm>
#include <span>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "json_writer.h"
#include "util.h"

namespace corvane {
namespace {

// floor(t / step) as a slot number; a time that is not a number or lies
// beyond the range saturates instead of being undefined.
int64_t slot_of(double t, double step) {
  double f = std::floor(t / step);
  if (std::isnan(f)) return 0;
  if (f <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  if (f >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(f);
}

std::string_view key_text(std::string_view k) { return k; }
std::string_view key_text(const HashedKey& k) { return k.text; }

template <typename Map, typename Key>
typename Map::iterator find_or_add(Map& m, const Key& key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key_text(key)), typename Map::mapped_type{}).first;
  return it;
}

// A series' points are appended as one pre-rendered array: the per-value
// bookkeeping of the writer would dominate the largest answers (about
// 200,000 points). A point is two numbers, and a third where `extra_of`
// gives one for its index (the seconds a tier point stands for).
template <typename Point, typename TimeOf, typename ExtraOf>
void write_points(JsonWriter& w, std::span<const Point> points, std::string& scratch, TimeOf time_of,
                  ExtraOf extra_of) {
  scratch.clear();
  scratch.push_back('[');
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) scratch.push_back(',');
    scratch.push_back('[');
    json_number_into(scratch, time_of(points[i]));
    scratch.push_back(',');
    json_number_into(scratch, points[i].v);
    if (std::optional<double> extra = extra_of(i)) {
      scratch.push_back(',');
      json_number_into(scratch, *extra);
    }
    scratch.push_back(']');
  }
  scratch.push_back(']');
  w.raw(scratch);
}

template <typename Point, typename TimeOf>
std::string render_copy(const HistoryCopy& copy, const std::vector<Point>& all, TimeOf time_of) {
  // About 30 bytes of text per point.
  JsonWriter w(false, 128 + all.size() * 32);
  std::string scratch;
  const std::span<const Point> points(all);
  w.begin_object();
  for (const auto& series : copy.series) {
    w.key(copy.keys[series.key]);
    const auto own = points.subspan(series.offset, series.size);
    if (!copy.covers.empty()) {
      const auto covers = std::span<const Cover>(copy.covers).subspan(series.offset, series.size);
      write_points(w, own, scratch, time_of, [&](size_t i) { return cover_secs(covers[i]); });
      continue;
    }
    write_points(w, own, scratch, time_of, [](size_t) { return std::optional<double>(); });
  }
  w.end_object();
  return w.take();
}

// How many of the newest points of `ring` are after `since` (all of them
// without it): counted from the newest back to the first that is not.
template <typename Ring, typename TimeOf>
size_t newer_than(const Ring& ring, std::optional<double> since, TimeOf time_of) {
  if (!since) return ring.size();
  size_t n = 0;
  while (n < ring.size() && time_of(ring[ring.size() - 1 - n]) > *since) ++n;
  return n;
}

// Calls f(key, ring, time_of) for every listed series of the copy's view
// that the history still holds.
template <typename F>
void for_listed(const HistoryState& h, const HistoryCopy& copy, F&& f) {
  if (!copy.tier) {
    for (size_t i = 0; i < copy.keys.size(); ++i) {
      auto it = h.live_series.find(copy.keys[i]);
      if (it != h.live_series.end()) f(i, it->second, [](const LivePoint& p) { return p.t; });
    }
    return;
  }
  if (*copy.tier >= TIERS.size()) return;
  const TierSeriesMap& m = h.tier_series[*copy.tier];
  const double step = TIERS[*copy.tier].step;
  for (size_t i = 0; i < copy.keys.size(); ++i) {
    auto it = m.find(copy.keys[i]);
    if (it != m.end()) f(i, it->second, [step](const TierPoint& p) { return tier_point_time(p.slot, step); });
  }
}

// Drops the tier series and open buckets of `client` and stops tracking it.
void evict_client(HistoryState& h, const std::string& client) {
  const std::string stem = client + ":";
  for (size_t i = 0; i < TIERS.size(); ++i) {
    TierSeriesMap& series = h.tier_series[i];
    auto it = series.lower_bound(stem);
    while (it != series.end() && std::string_view(it->first).starts_with(stem)) it = series.erase(it);
    std::erase_if(h.tier_open[i], [&](const auto& entry) { return std::string_view(entry.first).starts_with(stem); });
    TierSeriesMap& aside = h.set_aside[i];
    auto kept = aside.lower_bound(stem);
    while (kept != aside.end() && std::string_view(kept->first).starts_with(stem)) kept = aside.erase(kept);
  }
  h.client_seen.erase(client);
}

// The least recently recorded client (equal times in key order, so that the
// choice never depends on the hash map's order).
TextMap<double>::iterator oldest_client(HistoryState& h) {
  auto oldest = h.client_seen.begin();
  for (auto it = h.client_seen.begin(); it != h.client_seen.end(); ++it) {
    if (it->second < oldest->second || (it->second == oldest->second && it->first < oldest->first)) oldest = it;
  }
  return oldest;
}

// Starts tracking a client seen at `t` (on the run clock) when there is
// room, or when the least recently recorded one has been idle for
// CLIENT_IDLE_S and makes room. False when the new client gets no tier
// data.
bool admit_client(HistoryState& h, std::string_view client, double t) {
  if (h.client_seen.size() >= h.max_clients) {
    // The floor is a lower bound: within the idle time, so is everyone.
    if (h.max_clients == 0 || t - h.client_floor <= CLIENT_IDLE_S) return false;
    auto oldest = oldest_client(h);
    h.client_floor = oldest->second;
    if (t - h.client_floor <= CLIENT_IDLE_S) return false;
    evict_client(h, std::string(oldest->first));
  }
  h.client_seen.emplace(std::string(client), t);
  return true;
}

// A value of time `t` left out of a tier whose newest slot held is `held`
// (the clock went back).
void note_behind(HistoryState& h, int64_t held, double step, double t) {
  ++h.behind_values;
  const double by = step * static_cast<double>(held) - t;
  if (by > h.behind_s) h.behind_s = by;
}

// Whether a point of slot `slot` of tier `tdef` lies within the tier's span
// at `at`.
bool within_span(const TierSpec& tdef, int64_t slot, double at) {
  return at - tier_point_time(slot, tdef.step) <= tdef.step * static_cast<double>(tdef.capacity);
}

// Appends a finished bucket to its series unless the series already holds
// a later slot. The oldest point a full series gives up for it is kept
// aside while a clock still weighed finds it within its span and reads
// earlier than the clock read now: the new slot may be stamped ahead.
void finish_bucket(HistoryState& h, size_t tier, std::string_view key, const OpenBucket& bucket) {
  TierSeriesMap& series = h.tier_series[tier];
  std::optional<std::pair<TierPoint, Cover>> oldest;
  if (auto it = series.find(key); it != series.end() && it->second.size() >= TIERS[tier].capacity) {
    oldest.emplace(it->second.front(), it->second.cover(0));
  }
  if (flush_bucket(series, key, bucket, tier)) {
    if (!oldest) return;
    const std::optional<double> earlier = earlier_reading(h.clock);
    if (earlier && within_span(TIERS[tier], oldest->first.slot, *earlier) &&
        series.find(key)->second.front().slot != oldest->first.slot) {
      TierSeries given_up;
      given_up.push_back(oldest->first, oldest->second);
      keep_aside(h, tier, key, std::move(given_up));
    }
    return;
  }
  const double step = TIERS[tier].step;
  note_behind(h, h.tier_series[tier].find(key)->second.back().slot, step, step * static_cast<double>(bucket.bucket));
}

// One live point under a key already hashed, standing for `secs`.
void live_push_hashed(HistoryState& h, const HashedKey& key, double value, double t, double secs) {
  find_or_add(h.live_series, key)
      ->second.push_bounded(LivePoint{round_to(t, 1), value}, LIVE_CAPACITY_POINTS, cover_of(secs));
  if (auto it = h.live_updated.find(key); it != h.live_updated.end()) {
    it->second = t;
  } else {
    h.live_updated.emplace(std::string(key.text), t);
  }
}

// The seconds the tick at `t` stands for: since the tick before, on the
// monotonic clock where the witness read this tick, else as the wall clock
// tells; nothing on the first tick, nor when the wall clock went back.
double tick_spacing(HistoryState& h, double t) {
  if (!(t == h.tick)) {
    h.tick_before = h.tick;
    h.tick = t;
  }
  const ClockWitness& w = h.clock;
  if (!w.clocks.empty() && t == w.wall) return w.spacing;
  const double since_before = t - h.tick_before;  // not a number on the first tick
  return since_before > 0.0 ? since_before : 0.0;
}

// Whether the value of `key` at `t` goes to the tiers: any key of no
// client, and a client's while it holds tier data or can be given some.
bool admitted(HistoryState& h, std::string_view key, double t) {
  const std::string_view client = client_of(key);
  if (client.empty()) return true;
  const double seen = run_time(h.clock, t);
  if (auto it = h.client_seen.find(client); it != h.client_seen.end()) {
    it->second = std::max(it->second, seen);
    return true;
  }
  return admit_client(h, client, seen);
}

// A finished slot taken back as the open one. Its mean counts for the
// ticks its seconds stand for, so that the values still to come do not
// outweigh it.
OpenBucket reopened(const TierSeries& ring, double tick_s) {
  const TierPoint& p = ring.back();
  const std::optional<double> secs = cover_secs(ring.cover(ring.size() - 1));
  double n = 1.0;
  if (secs && tick_s > 0.0) n = std::clamp(std::round(*secs / tick_s), 1.0, 1e6);
  return OpenBucket{p.slot, p.v * n, static_cast<uint32_t>(n), secs.value_or(std::nan(""))};
}

// The open bucket of `key` in tier `tier` that takes values of slot `slot`:
// the one open, the series' newest point taken up again when it is of that
// slot, or a new one, finishing an earlier open slot. Nothing when the tier
// holds a later slot of the key (the wall clock went back); `held` is then
// that slot.
OpenBucket* bucket_for(HistoryState& h, size_t tier, const HashedKey& hk, int64_t slot, double tick_s,
                       int64_t* held = nullptr) {
  OpenBucketMap& open = h.tier_open[tier];
  auto it = open.find(hk);
  if (it != open.end()) {
    OpenBucket& bucket = it->second;
    if (bucket.bucket == slot) return &bucket;
    if (slot < bucket.bucket) {
      if (held) *held = bucket.bucket;
      return nullptr;
    }
    finish_bucket(h, tier, hk.text, bucket);
  }
  // Without an open slot the series' newest point is the newest held.
  OpenBucket fresh{slot, 0.0, 0, 0.0};
  TierSeriesMap& series = h.tier_series[tier];
  if (auto s = series.find(hk.text); s != series.end() && !s->second.empty()) {
    const int64_t newest = s->second.back().slot;
    if (slot < newest) {
      if (it != open.end()) open.erase(it);
      if (held) *held = newest;
      return nullptr;
    }
    if (slot == newest) {
      fresh = reopened(s->second, tick_s);
      s->second.pop_back();
    }
  }
  if (it == open.end()) it = open.emplace(std::string(hk.text), fresh).first;
  else it->second = fresh;
  return &it->second;
}

// Counts `v` for the tick at `t` in tier `tier`, standing for `tick_s`.
void add_tick(HistoryState& h, size_t tier, const HashedKey& hk, double v, double t, double tick_s) {
  int64_t held = 0;
  OpenBucket* bucket = bucket_for(h, tier, hk, slot_of(t, TIERS[tier].step), tick_s, &held);
  if (!bucket) {
    // The clock went back: the open slot and everything before it stay as
    // they are.
    note_behind(h, held, TIERS[tier].step, t);
    return;
  }
  bucket->count += 1;
  bucket->sum = v + bucket->sum;
  bucket->secs += tick_s;
}

// Calls f(slot, seconds) for each slot of tier `tier` that the time from
// `from` to `to` falls in, in order, with the seconds that fall in it. Only
// the tier's span before `to` is laid out.
template <typename F>
void for_each_part(double from, double to, size_t tier, F&& f) {
  const TierSpec& tdef = TIERS[tier];
  if (!(to > from)) return;
  from = std::max(from, to - tdef.step * static_cast<double>(tdef.capacity));
  for (int64_t slot = slot_of(from, tdef.step); from < to; ++slot) {
    const double end = std::min(to, tdef.step * static_cast<double>(slot + 1));
    if (end > from) f(slot, end - from);
    from = std::max(from, end);
  }
}

// How many of a slot's ticks `secs` seconds make: ticks as long as those it
// holds already (its seconds over its values), of `tick_s` while it holds
// none; 0 for less than half of one.
uint32_t ticks_of(const OpenBucket& b, double secs, double tick_s) {
  const double tick = b.count > 0 && b.secs > 0.0 ? b.secs / static_cast<double>(b.count) : tick_s;
  const double n = std::round(secs / tick);
  return n >= 1.0 ? static_cast<uint32_t>(std::min(n, 1e6)) : 0;
}

// Counts `v` over `secs` seconds of time that had no value of the key, in
// ticks of the slot.
void add_time(OpenBucket& b, double v, double secs, double tick_s) {
  const uint32_t n = ticks_of(b, secs, tick_s);
  if (n == 0) return;
  b.count += n;
  b.sum = v * n + b.sum;
  b.secs += secs;
}

// Adds `rate` over `part` seconds of slot `slot` to a total whose ticks
// there were already counted without it: the slot's mean over the seconds
// it stands for rises by the traffic added, the open slot's as a finished
// point's. A slot the total has no value of yet takes it as time of its own.
void add_to_counted(HistoryState& h, size_t tier, const HashedKey& hk, int64_t slot, double rate, double part,
                    double tick_s) {
  OpenBucketMap& open = h.tier_open[tier];
  auto it = open.find(hk);
  if (it != open.end() && it->second.bucket == slot) {
    OpenBucket& b = it->second;
    const double per_tick = b.count > 0 && b.secs > 0.0 ? b.secs / static_cast<double>(b.count) : tick_s;
    b.sum += rate * part / per_tick;
    return;
  }
  TierSeriesMap& series = h.tier_series[tier];
  auto s = series.find(hk.text);
  const int64_t newest_open = it != open.end() ? it->second.bucket : std::numeric_limits<int64_t>::min();
  const bool has_points = s != series.end() && !s->second.empty();
  const int64_t newest = std::max(newest_open, has_points ? s->second.back().slot : newest_open);
  if (slot > newest) {
    if (OpenBucket* bucket = bucket_for(h, tier, hk, slot, tick_s)) add_time(*bucket, rate, part, tick_s);
    return;
  }
  if (!has_points) return;
  TierSeries& ring = s->second;
  for (size_t k = ring.size(); k-- > 0 && ring[k].slot >= slot;) {
    if (ring[k].slot != slot) continue;
    const std::optional<double> secs = cover_secs(ring.cover(k));
    if (secs && *secs > 0.0) ring.set_value(k, round_to(ring[k].v + rate * part / *secs, 2));
    return;
  }
}

}  // namespace

double tier_point_time(int64_t slot, double step) { return round_to(step * (static_cast<double>(slot) + 0.5), 1); }

Cover cover_of(double secs) {
  if (std::isnan(secs)) return NO_COVER;
  const double tenths = std::round(secs * 10.0);
  if (tenths <= 0.0) return 0;
  return tenths >= NO_COVER - 1 ? Cover{NO_COVER - 1} : static_cast<Cover>(tenths);
}

std::optional<double> cover_secs(Cover c) {
  if (c == NO_COVER) return std::nullopt;
  return static_cast<double>(c) / 10.0;
}

void live_push(HistoryState& h, std::string_view key, std::optional<double> value, double t,
               std::optional<double> secs) {
  if (!value) return;
  const double tick_s = tick_spacing(h, t);
  live_push_hashed(h, HashedKey(key), *value, t, secs.value_or(tick_s));
}

void history_record(HistoryState& h, std::string_view key, std::optional<double> value, double t,
                    std::optional<double> secs) {
  if (!value) return;
  const double v = *value;
  const double tick_s = tick_spacing(h, t);
  const HashedKey hk(key);
  live_push_hashed(h, hk, v, t, secs.value_or(tick_s));
  if (!admitted(h, key, t)) return;
  // What the value stands for beyond its tick: samples that were missed.
  const double missed = secs && tick_s > 0.0 ? *secs - tick_s : 0.0;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    if (missed > 0.0) {
      for_each_part(t - tick_s - missed, t - tick_s, i, [&](int64_t slot, double part) {
        if (OpenBucket* bucket = bucket_for(h, i, hk, slot, tick_s)) add_time(*bucket, v, part, tick_s);
      });
    }
    add_tick(h, i, hk, v, t, tick_s);
  }
}

void history_record_total(HistoryState& h, std::string_view key, double total, std::span<const MeasuredRate> terms,
                          double t) {
  const double tick_s = tick_spacing(h, t);
  const HashedKey hk(key);
  // The traffic measured beyond the tick, as rate times seconds.
  double beyond = 0.0;
  if (tick_s > 0.0) {
    for (const MeasuredRate& term : terms) {
      if (term.secs > tick_s && term.value > 0.0) beyond += term.value * (term.secs - tick_s);
    }
  }
  live_push_hashed(h, hk, total, t, beyond > 0.0 && total > 0.0 ? tick_s + beyond / total : tick_s);
  if (!admitted(h, key, t)) return;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    if (beyond > 0.0) {
      for (const MeasuredRate& term : terms) {
        if (!(term.secs > tick_s && term.value > 0.0)) continue;
        for_each_part(t - term.secs, t - tick_s, i, [&](int64_t slot, double part) {
          add_to_counted(h, i, hk, slot, term.value, part, tick_s);
        });
      }
    }
    add_tick(h, i, hk, total, t, tick_s);
  }
}

bool flush_bucket(TierSeriesMap& series, std::string_view key, const OpenBucket& bucket, size_t tier) {
  if (bucket.count == 0) return true;
  const TierSpec& tdef = TIERS[tier];
  auto it = find_or_add(series, key);
  TierSeries& ring = it->second;
  if (!ring.empty() && bucket.bucket < ring.back().slot) return false;
  if (!ring.empty() && bucket.bucket == ring.back().slot) {
    // A slot finished before (restored so, say): one point stands for both.
    const double tick_s = bucket.secs / static_cast<double>(bucket.count);
    OpenBucket both = reopened(ring, std::isfinite(tick_s) ? tick_s : 0.0);
    ring.pop_back();
    both.sum += bucket.sum;
    both.count += bucket.count;
    both.secs += bucket.secs;
    ring.push_bounded(TierPoint{both.bucket, round_to(both.sum / static_cast<double>(both.count), 2)}, tdef.capacity,
                      cover_of(both.secs));
    return true;
  }
  ring.push_bounded(TierPoint{bucket.bucket, round_to(bucket.sum / static_cast<double>(bucket.count), 2)},
                    tdef.capacity, cover_of(bucket.secs));
  return true;
}

void retire_series(HistoryState& h, std::string_view key) {
  if (auto it = h.live_series.find(key); it != h.live_series.end()) h.live_series.erase(it);
  if (auto it = h.live_updated.find(key); it != h.live_updated.end()) h.live_updated.erase(it);
  for (size_t i = 0; i < TIERS.size(); ++i) {
    OpenBucketMap& open = h.tier_open[i];
    auto it = open.find(key);
    if (it == open.end()) continue;
    OpenBucket bucket = it->second;
    open.erase(it);
    finish_bucket(h, i, key, bucket);
  }
}

namespace {


// Drops every slot of every tier that begins at or after `from` and lies
// after the slot of `wall`: what a clock that ran ahead stamped, also what
// is kept aside of it. Times of live keys that lie ahead of `wall` are
// brought back to it.
void drop_slots_ahead(HistoryState& h, double from, double wall) {
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const int64_t first = std::max(slot_of(from, TIERS[i].step), slot_of(wall, TIERS[i].step) + 1);
    std::erase_if(h.tier_open[i], [&](const auto& entry) { return entry.second.bucket >= first; });
    for (TierSeriesMap* map : {&h.tier_series[i], &h.set_aside[i]}) {
      for (auto it = map->begin(); it != map->end();) {
        TierSeries& ring = it->second;
        while (!ring.empty() && ring.back().slot >= first) ring.pop_back();
        it = ring.empty() ? map->erase(it) : std::next(it);
      }
    }
  }
  for (auto& [key, t] : h.live_updated) t = std::min(t, wall);
}

// Takes up again as its open slot the newest point of every series that is
// in the slot of `wall`: as it was before a clock jumped ahead and finished
// it. The tier's capacity counts it no more; an open slot there already
// (values since) takes it in.
void reopen_present(HistoryState& h, double wall) {
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const int64_t present = slot_of(wall, TIERS[i].step);
    OpenBucketMap& open = h.tier_open[i];
    for (auto it = h.tier_series[i].begin(); it != h.tier_series[i].end();) {
      TierSeries& ring = it->second;
      auto b = open.find(it->first);
      if (!ring.empty() && ring.back().slot == present && (b == open.end() || b->second.bucket == present)) {
        const OpenBucket point = reopened(ring, h.clock.spacing);
        ring.pop_back();
        if (b == open.end()) {
          open.emplace(it->first, point);
        } else {
          b->second.sum += point.sum;
          b->second.count += point.count;
          b->second.secs += point.secs;
        }
      }
      it = ring.empty() ? h.tier_series[i].erase(it) : std::next(it);
    }
  }
}

// Puts back the points kept aside that lie within their tier's span at
// `at`, in front of what each series holds; for a client only while it
// keeps tier data. The others stay aside.
void bring_back_set_aside(HistoryState& h, double at) {
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const TierSpec& tdef = TIERS[i];
    for (auto& [key, aside] : h.set_aside[i]) {
      const std::string_view client = client_of(key);
      if (!client.empty() && !h.client_seen.contains(client)) continue;
      auto held = h.tier_series[i].find(key);
      const int64_t before = held == h.tier_series[i].end() || held->second.empty()
                                 ? std::numeric_limits<int64_t>::max()
                                 : held->second.front().slot;
      TierSeries back, still;
      for (size_t k = 0; k < aside.size() && aside[k].slot < before; ++k) {
        (within_span(tdef, aside[k].slot, at) ? back : still).push_back(aside[k], aside.cover(k));
      }
      if (back.empty()) continue;
      if (held != h.tier_series[i].end()) {
        held->second = merged_by_slot(back, held->second);
      } else {
        h.tier_series[i].emplace(key, std::move(back));
      }
      aside = std::move(still);
    }
    std::erase_if(h.set_aside[i], [](const auto& entry) { return entry.second.empty(); });
  }
}

// Drops what is kept aside and older than its tier's span at `earliest`:
// beyond the span whichever clock is right.
void expire_set_aside(HistoryState& h, double earliest) {
  if (!(earliest > h.aside_due)) return;
  double due = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const TierSpec& tdef = TIERS[i];
    const double span = tdef.step * static_cast<double>(tdef.capacity);
    for (auto it = h.set_aside[i].begin(); it != h.set_aside[i].end();) {
      TierSeries& aside = it->second;
      while (!aside.empty() && !within_span(tdef, aside.front().slot, earliest)) aside.pop_front();
      if (aside.empty()) {
        it = h.set_aside[i].erase(it);
        continue;
      }
      due = std::min(due, tier_point_time(aside.front().slot, tdef.step) + span);
      ++it;
    }
  }
  h.aside_due = due;
}

}  // namespace

void observe_clock(HistoryState& h, double wall, double mono) {
  const std::vector<WallClock> ahead = witness_read(h.clock, wall, mono);
  for (const WallClock& c : ahead) drop_slots_ahead(h, c.from, wall);
  if (!ahead.empty()) {
    bring_back_set_aside(h, trusted_time(h.clock, wall));
    reopen_present(h, wall);
  }
  expire_set_aside(h, earliest_time(h.clock, wall));
}

void note_restored(HistoryState& h) {
  double newest = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const double step = TIERS[i].step;
    // What a start by a clock far ahead set aside is the file's too.
    for (const auto* map : {&h.tier_series[i], &h.set_aside[i]}) {
      for (const auto& [key, ring] : *map) {
        if (!ring.empty()) newest = std::max(newest, step * static_cast<double>(ring.back().slot));
      }
    }
    for (const auto& [key, b] : h.tier_open[i]) {
      if (b.count != 0) newest = std::max(newest, step * static_cast<double>(b.bucket));
    }
  }
  witness_restored(h.clock, newest, std::move(h.clock.carried));
}

TierSeries merged_by_slot(const TierSeries& had, const TierSeries& ring) {
  TierSeries both;
  both.reserve(had.size() + ring.size(), true);
  size_t a = 0, b = 0;
  while (a < had.size() || b < ring.size()) {
    if (b < ring.size() && (a == had.size() || ring[b].slot <= had[a].slot)) {
      if (a < had.size() && had[a].slot == ring[b].slot) ++a;
      both.push_back(ring[b], ring.cover(b));
      ++b;
    } else {
      both.push_back(had[a], had.cover(a));
      ++a;
    }
  }
  return both;
}

void keep_aside(HistoryState& h, size_t tier, std::string_view key, TierSeries&& ring) {
  if (ring.empty()) return;
  h.aside_due = -std::numeric_limits<double>::infinity();
  auto it = h.set_aside[tier].find(key);
  if (it == h.set_aside[tier].end()) {
    h.set_aside[tier].emplace(std::string(key), std::move(ring));
  } else {
    it->second = merged_by_slot(it->second, ring);
  }
}

std::optional<std::string> clock_behind_report(HistoryState& h) {
  const bool behind = h.behind_values > 0;
  const bool first = behind && !h.behind_reported;
  const double secs = h.behind_s;
  h.behind_reported = behind;
  h.behind_values = 0;
  h.behind_s = 0.0;
  if (!first) return std::nullopt;
  // Either side may be wrong: a clock set right after running ahead reads
  // before the slots it stamped until they prove to be the shorter-lived.
  return "wall clock reads " + std::to_string(std::llround(secs)) +
         " s before the newest slot the history holds: new values are left out of the history tiers until it "
         "reaches them, or until they prove to come from a clock that ran ahead; the live series keep them";
}

void prune_tier_series(HistoryState& h, size_t tier, double now, double earliest) {
  const TierSpec& tdef = TIERS[tier];
  TierSeriesMap& series = h.tier_series[tier];
  for (auto it = series.begin(); it != series.end();) {
    TierSeries& ring = it->second;
    if (!ring.empty() && within_span(tdef, ring.back().slot, now)) {
      ++it;
      continue;
    }
    if (!ring.empty() && within_span(tdef, ring.back().slot, earliest)) keep_aside(h, tier, it->first, std::move(ring));
    it = series.erase(it);
  }
}

std::string_view client_of(std::string_view key) {
  if (!key.starts_with("sta:")) return {};
  const size_t last = key.rfind(':');
  return last > 4 ? key.substr(0, last) : std::string_view{};
}

HistoryState::HistoryState() : max_clients(MAX_CLIENT_HISTORY) {}

size_t bound_client_history(HistoryState& h) {
  size_t dropped = 0;
  if (h.client_seen.size() > h.max_clients) {
    // The clients kept are chosen in one pass (a selection, not a sort),
    // and their series in one more: a foreign or damaged file may name
    // hundreds of thousands of clients, and the start waits for this.
    using Seen = std::pair<double, std::string_view>;
    std::vector<Seen> order;
    order.reserve(h.client_seen.size());
    for (const auto& [client, t] : h.client_seen) order.emplace_back(t, client);
    // Most recently recorded first, equal times by key (the greater
    // first), so that the choice never depends on the hash map's order.
    auto kept_end = order.begin() + static_cast<ptrdiff_t>(h.max_clients);
    std::nth_element(order.begin(), kept_end, order.end(), std::greater<Seen>());
    TextMap<double> kept;
    kept.reserve(h.max_clients);
    for (auto it = order.begin(); it != kept_end; ++it) kept.emplace(std::string(it->second), it->first);
    dropped = order.size() - h.max_clients;
    auto left_out = [&](const auto& entry) {
      std::string_view client = client_of(entry.first);
      return !client.empty() && !kept.contains(client);
    };
    for (size_t i = 0; i < TIERS.size(); ++i) {
      std::erase_if(h.tier_series[i], left_out);
      std::erase_if(h.tier_open[i], left_out);
      std::erase_if(h.set_aside[i], left_out);
    }
    h.client_seen = std::move(kept);
  }
  if (!h.client_seen.empty()) h.client_floor = oldest_client(h)->second;
  return dropped;
}

void age_history(HistoryState& h, double now, double idle_s) {
  const double trusted = trusted_time(h.clock, now);
  std::vector<std::string> idle;
  for (const auto& [key, t] : h.live_updated) {
    if (trusted - t > idle_s) idle.push_back(key);
  }
  for (const std::string& key : idle) retire_series(h, key);
  // Early in a run the history file's own time, carried on by the
  // monotonic clock, is a clock too: one that started ahead must not age
  // out what the file held.
  double prune_at = trusted;
  const ClockWitness& w = h.clock;
  if (!w.clocks.empty() && w.mono - w.first_mono < CLOCK_SETTLE_S && std::isfinite(w.restored_until)) {
    prune_at = std::min(prune_at, w.restored_until + (w.mono - w.first_mono));
  }
  const double earliest = earliest_time(h.clock, now);
  for (size_t tier = 0; tier < TIERS.size(); ++tier) prune_tier_series(h, tier, prune_at, earliest);
}

void track_clients(HistoryState& h) {
  h.client_seen.clear();
  auto seen = [&](std::string_view key, double t) {
    std::string_view client = client_of(key);
    if (client.empty()) return;
    auto [it, inserted] = h.client_seen.try_emplace(std::string(client), t);
    if (!inserted && t > it->second) it->second = t;
  };
  for (size_t i = 0; i < TIERS.size(); ++i) {
    for (const auto& [key, ring] : h.tier_series[i]) {
      if (!ring.empty()) seen(key, tier_point_time(ring.back().slot, TIERS[i].step));
    }
    for (const auto& [key, bucket] : h.tier_open[i]) {
      if (bucket.count != 0) seen(key, tier_point_time(bucket.bucket, TIERS[i].step));
    }
  }
}

std::optional<size_t> tier_index(std::string_view name) {
  for (size_t i = 0; i < TIERS.size(); ++i) {
    if (name == TIERS[i].name) return i;
  }
  return std::nullopt;
}

namespace {

// The text up to the next ':' (all of it when there is none), taken off `s`
// with that ':'; `more` tells whether a ':' followed.
std::string_view next_field(std::string_view& s, bool& more) {
  const size_t colon = s.find(':');
  const std::string_view field = s.substr(0, colon);
  more = colon != std::string_view::npos;
  s.remove_prefix(more ? colon + 1 : s.size());
  return field;
}

// The fields of a selector, when one of them is "*"; nothing for a prefix.
std::optional<std::vector<std::string>> shape_of(std::string_view selector) {
  std::vector<std::string> fields;
  bool star = false;
  for (bool more = true; more;) {
    const std::string_view field = next_field(selector, more);
    star = star || field == "*";
    fields.emplace_back(field);
  }
  if (!star) return std::nullopt;
  return fields;
}

// Whether `key` has the fields of `shape`, a "*" field taking any non-empty
// field.
bool has_shape(std::string_view key, const std::vector<std::string>& shape) {
  bool key_more = true;
  for (const std::string& want : shape) {
    if (!key_more) return false;
    const std::string_view got = next_field(key, key_more);
    if (want == "*" ? got.empty() : got != want) return false;
  }
  return !key_more;
}

}  // namespace

KeyFilter::KeyFilter(std::optional<std::vector<std::string>> selectors) : all_(!selectors) {
  if (!selectors) return;
  for (std::string& s : *selectors) {
    if (auto shape = shape_of(s)) {
      shapes_.push_back(std::move(*shape));
    } else {
      prefixes_.push_back(std::move(s));
    }
  }
  std::sort(prefixes_.begin(), prefixes_.end());
  prefixes_.erase(std::unique(prefixes_.begin(), prefixes_.end()), prefixes_.end());
  for (const std::string& p : prefixes_) lengths_.push_back(p.size());
  std::sort(lengths_.begin(), lengths_.end());
  lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
  std::sort(shapes_.begin(), shapes_.end());
  shapes_.erase(std::unique(shapes_.begin(), shapes_.end()), shapes_.end());
}

bool KeyFilter::admits(std::string_view key) const {
  if (all_) return true;
  // Each prefix length the selectors have, looked up once: a list of
  // thousands of prefixes costs a few searches per key, not thousands of
  // comparisons.
  for (size_t len : lengths_) {
    if (len > key.size()) break;
    if (std::binary_search(prefixes_.begin(), prefixes_.end(), key.substr(0, len), std::less<>())) return true;
  }
  for (const auto& shape : shapes_) {
    if (has_shape(key, shape)) return true;
  }
  return false;
}

void HistoryKeys::add(std::string_view key) {
  spans_.emplace_back(text_.size(), key.size());
  text_.append(key);
}

void HistoryKeys::choose(const KeyFilter& filter) {
  std::erase_if(spans_, [&](const std::pair<size_t, size_t>& span) {
    return !filter.admits(std::string_view(text_).substr(span.first, span.second));
  });
}

void list_history(const HistoryState& h, std::optional<size_t> tier, HistoryCopy& out) {
  out.tier = tier;
  out.keys.clear();
  out.series.clear();
  out.live.clear();
  out.points.clear();
  out.covers.clear();
  if (!tier) {
    for (const auto& entry : h.live_series) out.keys.add(entry.first);
  } else if (*tier < TIERS.size()) {
    for (const auto& entry : h.tier_series[*tier]) out.keys.add(entry.first);
  }
}

HistorySize size_history(const HistoryState& h, const HistoryCopy& copy, const PointSelection& points) {
  HistorySize size;
  for_listed(h, copy, [&](size_t key, const auto& ring, auto time_of) {
    ++size.series;
    size.key_bytes += copy.keys[key].size();
    size.points += newer_than(ring, points.since, time_of);
  });
  return size;
}

size_t history_answer_bytes(const HistorySize& size, const PointSelection& points) {
  // A point is "[t,v]," with a time of a dozen digits and a value of
  // several: some 25 bytes, a third number some 7 more.
  const size_t per_point = points.cover ? 40 : 32;
  return 2 + size.key_bytes + size.series * 6 + size.points * per_point;
}

void reserve_history(HistoryCopy& out, const HistorySize& size, const PointSelection& points) {
  const size_t want = size.points;
  out.series.clear();
  out.series.reserve(out.keys.size());
  if (!out.tier) {
    make_room(out.live, want);
  } else {
    make_room(out.points, want);
  }
  if (points.cover) {
    make_room(out.covers, want);
  } else {
    out.covers.clear();
  }
}

void copy_history(const HistoryState& h, const PointSelection& points, HistoryCopy& out) {
  out.series.clear();
  out.live.clear();
  out.points.clear();
  out.covers.clear();
  for_listed(h, out, [&](size_t key, const auto& ring, auto time_of) {
    const size_t n = newer_than(ring, points.since, time_of);
    if constexpr (std::is_same_v<std::decay_t<decltype(ring)>, LiveSeries>) {
      out.series.push_back({key, out.live.size(), n});
      for (size_t i = ring.size() - n; i < ring.size(); ++i) out.live.push_back(ring[i]);
    } else {
      out.series.push_back({key, out.points.size(), n});
      for (size_t i = ring.size() - n; i < ring.size(); ++i) out.points.push_back(ring[i]);
    }
    if (points.cover) {
      for (size_t i = ring.size() - n; i < ring.size(); ++i) out.covers.push_back(ring.cover(i));
    }
  });
}

void copy_history(const HistoryState& h, std::optional<size_t> tier, const KeyFilter& filter, HistoryCopy& out,
                  const PointSelection& points) {
  list_history(h, tier, out);
  out.keys.choose(filter);
  reserve_history(out, size_history(h, out, points), points);
  copy_history(h, points, out);
}

std::string render_history(HistoryCopy& copy) {
  // Tier maps already list their keys in order; the live map is hashed.
  if (!copy.tier) {
    std::sort(copy.series.begin(), copy.series.end(),
              [&](const auto& a, const auto& b) { return copy.keys[a.key] < copy.keys[b.key]; });
    return render_copy(copy, copy.live, [](const LivePoint& p) { return p.t; });
  }
  const double step = TIERS[*copy.tier].step;
  return render_copy(copy, copy.points, [step](const TierPoint& p) { return tier_point_time(p.slot, step); });
}

std::optional<std::string> render_history(const HistoryState& h, std::optional<std::string_view> tier,
                                          const KeyFilter& filter, const PointSelection& points) {
  std::optional<size_t> i;
  if (tier) {
    i = tier_index(*tier);
    if (!i) return std::nullopt;
  }
  HistoryCopy copy;
  copy_history(h, i, filter, copy, points);
  return render_history(copy);
}

SlotLayout lay_out_slots(const TierSeries& ring, uint64_t capacity, std::vector<double>& values,
                         std::vector<Cover>& covers) {
  SlotLayout out;
  if (ring.empty()) return out;
  constexpr double NONE = std::numeric_limits<double>::quiet_NaN();
  const size_t base = values.size();
  out.start = ring.front().slot;
  for (size_t i = 0; i < ring.size(); ++i) {
    const TierPoint& p = ring[i];
    // The common case, the slot after the last one laid out.
    if (p.slot >= out.start && static_cast<uint64_t>(p.slot) - static_cast<uint64_t>(out.start) == values.size() - base &&
        values.size() - base < capacity) {
      values.push_back(p.v);
      covers.push_back(ring.cover(i));
      out.covered |= covers.back() != NO_COVER;
      continue;
    }
    if (p.slot < out.start) {
      values.resize(base);
      covers.resize(base);
      out.start = p.slot;
    }
    // Unsigned: the distance between any two slots fits.
    uint64_t rel = static_cast<uint64_t>(p.slot) - static_cast<uint64_t>(out.start);
    if (capacity > 0 && rel >= capacity) {
      // Keep only the last `capacity` slots ending at this point.
      const uint64_t drop = std::min<uint64_t>(rel - (capacity - 1), values.size() - base);
      values.erase(values.begin() + static_cast<ptrdiff_t>(base),
                   values.begin() + static_cast<ptrdiff_t>(base + drop));
      covers.erase(covers.begin() + static_cast<ptrdiff_t>(base),
                   covers.begin() + static_cast<ptrdiff_t>(base + drop));
      out.start = p.slot - static_cast<int64_t>(capacity - 1);
      rel = capacity - 1;
    }
    // Growing fills the gap with empty slots; shrinking lets a repeated or
    // earlier slot cut everything from it on.
    values.resize(base + rel, NONE);
    covers.resize(base + rel, NO_COVER);
    values.push_back(p.v);
    covers.push_back(ring.cover(i));
    out.covered |= covers.back() != NO_COVER;
  }
  out.size = static_cast<uint32_t>(values.size() - base);
  return out;
}

namespace {

// How many slots a layout of `ring` takes at most.
size_t layout_slots(const TierSeries& ring, uint64_t capacity) {
  if (ring.empty()) return 0;
  const int64_t first = ring.front().slot;
  const int64_t last = ring.back().slot;
  // A series laid out from its first to its last slot; one that went back
  // in time may need up to the tier's whole span while it is.
  const uint64_t span = last >= first ? static_cast<uint64_t>(last) - static_cast<uint64_t>(first) + 1 : capacity;
  return static_cast<size_t>(std::min(span, capacity));
}

// The time before which nothing a snapshot holds aside is kept: older
// points are beyond their span whichever clock is right.
double aside_from(const HistoryState& h) {
  if (h.clock.clocks.empty()) return -std::numeric_limits<double>::infinity();
  return earliest_time(h.clock, h.clock.wall);
}

}  // namespace

SnapshotSize snapshot_size(const HistoryState& h) {
  SnapshotSize n;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const uint64_t capacity = TIERS[i].capacity;
    for (const auto& [key, ring] : h.tier_series[i]) {
      n.key_bytes += key.size();
      ++n.series;
      n.slots += layout_slots(ring, capacity);
      // Points the layout cannot hold may be kept aside.
      if (layout_slots(ring, capacity) == capacity) {
        n.key_bytes += key.size();
        ++n.series;
        n.slots += std::min<size_t>(ring.size() * capacity, 2 * capacity + ring.size());
      }
    }
    for (const auto& [key, ring] : h.set_aside[i]) {
      // At most a run per point, each at most the capacity.
      n.key_bytes += key.size();
      ++n.series;
      n.slots += std::min<size_t>(ring.size() * capacity, 2 * capacity + ring.size());
    }
    for (const auto& [key, b] : h.tier_open[i]) {
      if (b.count == 0) continue;
      n.key_bytes += key.size();
      ++n.open;
    }
  }
  return n;
}

void snapshot_tiers(const HistoryState& h, TierSnapshot& out) {
  out.keys.clear();
  out.values.clear();
  out.covers.clear();
  out.series.clear();
  out.open.clear();
  const double from = aside_from(h);
  bool kept_aside = false;
  std::map<std::string_view, TierSeries> aside;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    const auto tier = static_cast<uint8_t>(i);
    const TierSpec& tdef = TIERS[i];
    auto add = [&](std::string_view key, const TierSeries& ring, bool is_aside) {
      TierSnapshot::Series s{out.keys.size(), out.values.size(), {}, static_cast<uint32_t>(key.size()), tier, is_aside};
      out.keys.append(key);
      s.slots = lay_out_slots(ring, tdef.capacity, out.values, out.covers);
      out.series.push_back(s);
    };
    // What is kept aside may lie far apart (slots a clock ahead stamped
    // and the ones before it): as runs that each fit a tier's slots.
    auto add_aside = [&](std::string_view key, const TierSeries& ring) {
      for (size_t k = 0; k < ring.size();) {
        TierSeries run;
        const int64_t start = ring[k].slot;
        for (; k < ring.size() && static_cast<uint64_t>(ring[k].slot - start) < tdef.capacity; ++k) {
          run.push_back(ring[k], ring.cover(k));
        }
        add(key, run, true);
      }
    };
    aside.clear();
    for (const auto& [key, ring] : h.tier_series[i]) {
      add(key, ring, false);
      // The points before the slots laid out: held, and kept aside while
      // some clock may still find them within their span.
      const int64_t start = out.series.back().slots.start;
      TierSeries cut;
      for (size_t k = 0; k < ring.size() && ring[k].slot < start; ++k) {
        if (within_span(tdef, ring[k].slot, from)) cut.push_back(ring[k], ring.cover(k));
      }
      if (!cut.empty()) aside.emplace(key, std::move(cut));
    }
    for (const auto& [key, ring] : h.set_aside[i]) {
      TierSeries kept;
      for (size_t k = 0; k < ring.size(); ++k) {
        if (within_span(tdef, ring[k].slot, from)) kept.push_back(ring[k], ring.cover(k));
      }
      if (kept.empty()) continue;
      auto [it, inserted] = aside.try_emplace(key);
      it->second = merged_by_slot(kept, it->second);
    }
    for (const auto& [key, ring] : aside) add_aside(key, ring);
    kept_aside = kept_aside || !aside.empty();
    for (const auto& [key, b] : h.tier_open[i]) {
      if (b.count == 0) continue;
      out.open.push_back({out.keys.size(), b, static_cast<uint32_t>(key.size()), tier});
      out.keys.append(key);
    }
  }
  out.witness = witness_to_save(h.clock, kept_aside);
}

}  // namespace corvane
