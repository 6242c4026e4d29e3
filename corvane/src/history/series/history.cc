#include "history.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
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
// 200,000 points), and a point is only ever two numbers.
template <typename Ring, typename TimeOf>
void write_points(JsonWriter& w, const Ring& ring, std::string& scratch, TimeOf time_of) {
  scratch.clear();
  scratch.push_back('[');
  bool first = true;
  for (const auto& p : ring) {
    if (!first) scratch.push_back(',');
    first = false;
    scratch.push_back('[');
    json_number_into(scratch, time_of(p));
    scratch.push_back(',');
    json_number_into(scratch, p.v);
    scratch.push_back(']');
  }
  scratch.push_back(']');
  w.raw(scratch);
}

// `series` holds the series in the order they are listed.
template <typename Ring, typename TimeOf>
std::string render_series(const std::vector<std::pair<std::string_view, const Ring*>>& series, TimeOf time_of) {
  size_t points = 0;
  for (const auto& [key, ring] : series) points += ring->size();
  // About 30 bytes of text per point.
  JsonWriter w(false, 128 + points * 32);
  std::string scratch;
  w.begin_object();
  for (const auto& [key, ring] : series) {
    w.key(key);
    write_points(w, *ring, scratch, time_of);
  }
  w.end_object();
  return w.take();
}

// The entries of a series map in byte order of their keys.
template <typename Map>
std::vector<std::pair<std::string_view, const typename Map::mapped_type*>> listing(const Map& m) {
  std::vector<std::pair<std::string_view, const typename Map::mapped_type*>> out;
  out.reserve(m.size());
  for (const auto& [key, ring] : m) out.emplace_back(key, &ring);
  if constexpr (!std::is_same_v<Map, TierSeriesMap>) std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// One live point under a key already hashed.
void live_push_hashed(HistoryState& h, const HashedKey& key, double value, double t) {
  find_or_add(h.live_series, key)->second.push_bounded(LivePoint{round_to(t, 1), value}, LIVE_CAPACITY);
  if (auto it = h.live_updated.find(key); it != h.live_updated.end()) {
    it->second = t;
  } else {
    h.live_updated.emplace(std::string(key.text), t);
  }
}

}  // namespace

double tier_point_time(int64_t slot, double step) { return round_to(step * (static_cast<double>(slot) + 0.5), 1); }

void live_push(HistoryState& h, std::string_view key, std::optional<double> value, double t) {
  if (!value) return;
  live_push_hashed(h, HashedKey(key), *value, t);
}

void history_record(HistoryState& h, std::string_view key, std::optional<double> value, double t) {
  if (!value) return;
  double v = *value;
  const HashedKey hk(key);
  live_push_hashed(h, hk, v, t);
  for (size_t i = 0; i < TIERS.size(); ++i) {
    int64_t b = slot_of(t, TIERS[i].step);
    OpenBucketMap& open = h.tier_open[i];
    auto it = open.find(hk);
    if (it == open.end()) it = open.emplace(std::string(key), OpenBucket{b, 0.0, 0}).first;
    OpenBucket& bucket = it->second;
    if (bucket.bucket == b) {
      bucket.count += 1;
      bucket.sum = v + bucket.sum;
    } else {
      flush_bucket(h.tier_series[i], key, bucket, i);
      bucket = OpenBucket{b, v, 1};
    }
  }
}

void flush_bucket(TierSeriesMap& series, std::string_view key, const OpenBucket& bucket, size_t tier) {
  if (bucket.count == 0) return;
  const TierSpec& tdef = TIERS[tier];
  double mean = round_to(bucket.sum / static_cast<double>(bucket.count), 2);
  auto it = find_or_add(series, key);
  it->second.push_bounded(TierPoint{bucket.bucket, mean}, tdef.capacity);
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
    flush_bucket(h.tier_series[i], key, bucket, i);
  }
}

void prune_tier_series(HistoryState& h, size_t tier, double now) {
  const TierSpec& tdef = TIERS[tier];
  double span = tdef.step * static_cast<double>(tdef.capacity);
  std::erase_if(h.tier_series[tier], [&](const auto& entry) {
    const TierSeries& ring = entry.second;
    if (ring.empty()) return true;
    return now - tier_point_time(ring.back().slot, tdef.step) > span;
  });
}

std::optional<size_t> tier_index(std::string_view name) {
  for (size_t i = 0; i < TIERS.size(); ++i) {
    if (name == TIERS[i].name) return i;
  }
  return std::nullopt;
}

std::optional<std::string> render_history(const HistoryState& h, std::optional<std::string_view> tier) {
  if (!tier) return render_series(listing(h.live_series), [](const LivePoint& p) { return p.t; });
  std::optional<size_t> i = tier_index(*tier);
  if (!i) return std::nullopt;
  const double step = TIERS[*i].step;
  return render_series(listing(h.tier_series[*i]), [step](const TierPoint& p) { return tier_point_time(p.slot, step); });
}

void snapshot_tiers(const HistoryState& h, TierSnapshot& out) {
  size_t total = 0;
  for (const auto& tier : h.tier_series) {
    for (const auto& entry : tier) total += entry.second.size();
  }
  out.points.clear();
  out.series.clear();
  out.open.clear();
  out.points.reserve(total);
  for (size_t i = 0; i < TIERS.size(); ++i) {
    for (const auto& [key, ring] : h.tier_series[i]) {
      out.series.push_back({i, key, out.points.size(), ring.size()});
      for (const TierPoint& p : ring) out.points.push_back(p);
    }
    for (const auto& [key, b] : h.tier_open[i]) {
      if (b.count != 0) out.open.push_back({i, key, b});
    }
  }
}

}  // namespace corvane
