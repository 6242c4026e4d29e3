#include "history_file.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "json_writer.h"
#include "util.h"

namespace corvane {

namespace {

std::optional<size_t> matching_tier(const Tier& t) {
  for (size_t i = 0; i < TIERS.size(); ++i) {
    if (t.name == TIERS[i].name && t.secs == TIERS[i].step) return i;
  }
  return std::nullopt;
}

}  // namespace

namespace {

void write_optional_numbers(JsonWriter& w, const std::vector<std::optional<double>>& xs) {
  w.begin_array();
  for (const auto& x : xs) {
    if (x) {
      w.number(*x);
    } else {
      w.null();
    }
  }
  w.end_array();
}

}  // namespace

void write_json(JsonWriter& w, const Dense& d) {
  w.begin_object();
  w.member("start", d.start);
  w.key("v");
  write_optional_numbers(w, d.v);
  if (!d.cover.empty()) {
    w.key("cover");
    write_optional_numbers(w, d.cover);
  }
  w.end_object();
}

void write_json(JsonWriter& w, const Tier& t) {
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

void write_json(JsonWriter& w, const File& f) {
  w.begin_object();
  w.member("version", f.version);
  w.member("saved", f.saved);
  w.member("tiers", f.tiers);
  w.end_object();
}

Dense to_dense(std::span<const TierPoint> points, uint64_t capacity) { return to_dense(points, {}, capacity); }

Dense to_dense(std::span<const TierPoint> points, std::span<const Cover> covers, uint64_t capacity) {
  Dense d;
  if (points.empty()) return d;
  // The seconds are laid out beside the means, only when some are known.
  const bool covered = std::any_of(covers.begin(), covers.end(), [](Cover c) { return c != NO_COVER; });
  d.start = points.front().slot;
  for (size_t i = 0; i < points.size(); ++i) {
    const TierPoint& p = points[i];
    const std::optional<double> secs = covered && i < covers.size() ? cover_secs(covers[i]) : std::nullopt;
    if (p.slot < d.start) {
      d.v.assign(1, p.v);
      if (covered) d.cover.assign(1, secs);
      d.start = p.slot;
      continue;
    }
    // Unsigned: the distance between any two slots fits.
    uint64_t rel = static_cast<uint64_t>(p.slot) - static_cast<uint64_t>(d.start);
    if (capacity > 0 && rel >= capacity) {
      // Keep only the last `capacity` slots ending at this point.
      uint64_t drop = rel - (capacity - 1);
      if (drop >= d.v.size()) {
        d.v.clear();
        d.cover.clear();
      } else {
        d.v.erase(d.v.begin(), d.v.begin() + static_cast<ptrdiff_t>(drop));
        if (covered) d.cover.erase(d.cover.begin(), d.cover.begin() + static_cast<ptrdiff_t>(drop));
      }
      d.start = p.slot - static_cast<int64_t>(capacity - 1);
      rel = capacity - 1;
    }
    // Growing fills the gap with empty slots; shrinking lets a repeated or
    // earlier slot cut everything from it on.
    d.v.resize(rel);
    d.v.emplace_back(p.v);
    if (covered) {
      d.cover.resize(rel);
      d.cover.emplace_back(secs);
    }
  }
  return d;
}

Dense to_dense(const TierSeries& ring, uint64_t capacity) {
  std::vector<TierPoint> points;
  std::vector<Cover> covers;
  points.reserve(ring.size());
  covers.reserve(ring.size());
  for (size_t i = 0; i < ring.size(); ++i) {
    points.push_back(ring[i]);
    covers.push_back(ring.cover(i));
  }
  return to_dense(points, covers, capacity);
}

std::vector<Tier> tiers_for_file(const TierSnapshot& s) {
  std::vector<Tier> tiers(TIERS.size());
  for (size_t i = 0; i < TIERS.size(); ++i) {
    tiers[i].name = TIERS[i].name;
    tiers[i].secs = TIERS[i].step;
  }
  const std::span<const TierPoint> all(s.points);
  // A snapshot filled by hand may come without seconds.
  const std::span<const Cover> covers = s.covers.size() == s.points.size() ? std::span<const Cover>(s.covers)
                                                                           : std::span<const Cover>();
  for (const auto& series : s.series) {
    tiers[series.tier].series.emplace_hint(
        tiers[series.tier].series.end(), series.key,
        to_dense(all.subspan(series.offset, series.size),
                 covers.empty() ? covers : covers.subspan(series.offset, series.size), TIERS[series.tier].capacity));
  }
  for (const auto& open : s.open) {
    const OpenBucket& b = open.bucket;
    // JSON has no form for a sum that is not a number, and the reader would
    // refuse the whole file for a null: such a bucket's slot is given up.
    if (!std::isfinite(b.sum)) continue;
    const std::optional<double> secs = cover_secs(cover_of(b.secs));
    tiers[open.tier].open.emplace(open.key,
                                  OpenBucket{b.bucket, round_to(b.sum, 3), b.count, secs.value_or(std::nan(""))});
    if (secs) tiers[open.tier].open_cover.emplace(open.key, *secs);
  }
  return tiers;
}

std::vector<Tier> tiers_for_file(const HistoryState& h) {
  TierSnapshot s;
  snapshot_tiers(h, s);
  return tiers_for_file(s);
}

std::string render_history_file(const File& f) {
  JsonWriter w(false, 128);
  write_json(w, f);
  return w.take();
}

size_t restore_tiers(HistoryState& h, const File& f, double now) {
  size_t restored = 0;
  for (const Tier& t : f.tiers) {
    std::optional<size_t> i = matching_tier(t);
    if (!i) continue;
    const TierSpec& tdef = TIERS[*i];
    const double span = tdef.step * static_cast<double>(tdef.capacity);
    for (const auto& [key, dense] : t.series) {
      TierSeries ring;
      for (size_t k = 0; k < dense.v.size(); ++k) {
        if (!dense.v[k]) continue;
        int64_t slot = 0;
        // A slot beyond the 64-bit range has no time; such a point cannot
        // have been written by a save.
        if (__builtin_add_overflow(dense.start, static_cast<int64_t>(k), &slot)) break;
        if (now - tier_point_time(slot, tdef.step) > span) continue;
        // A tier keeps at most `capacity` points, the newest.
        const std::optional<double> secs = k < dense.cover.size() ? dense.cover[k] : std::nullopt;
        ring.push_bounded(TierPoint{slot, *dense.v[k]}, tdef.capacity, secs ? cover_of(*secs) : NO_COVER);
      }
      if (ring.empty()) continue;
      h.tier_series[*i].insert_or_assign(key, std::move(ring));
      ++restored;
    }
    for (const auto& [key, b] : t.open) {
      OpenBucket bucket = b;
      const auto secs = t.open_cover.find(key);
      bucket.secs = secs != t.open_cover.end() ? secs->second : std::nan("");
      h.tier_open[*i].insert_or_assign(key, bucket);
    }
  }
  return restored;
}

}  // namespace corvane
