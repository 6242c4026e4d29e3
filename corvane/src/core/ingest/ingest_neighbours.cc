#include "ingest_neighbours.h"

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {

// Milliseconds of a non-negative age, truncated, saturating instead of
// overflowing on absurd clock differences.
uint64_t age_ms(double seconds) {
  double ms = seconds * 1000.0;
  if (!(ms > 0.0)) return 0;
  if (ms >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

}  // namespace

void merge_scan_results(NeighbourCache& cache, const ScanResults* scan, const SurveyMap& survey,
                        std::span<const IwEvent> scan_events, double now) {
  if (scan) {
    // fmax lets a number win over NaN on either side.
    cache.last_scan = cache.last_scan ? std::fmax(*cache.last_scan, scan->time) : scan->time;
    for (const auto& [iface, list] : scan->bss) {
      for (const ScanBss& b : list) {
        double a = b.last_seen_ms ? static_cast<double>(*b.last_seen_ms) : 0.0;
        double seen = now + a / -1000.0;
        auto [it, inserted] = cache.bss.try_emplace(BssKey{iface, b.bssid}, CachedBss{b, seen});
        // A sighting at least as recent replaces everything; an older
        // report of a BSS is stale and ignored.
        if (!inserted && seen >= it->second.seen) it->second = CachedBss{b, seen};
      }
    }
  }
  std::erase_if(cache.bss, [&](const auto& e) { return now - e.second.seen > NEIGHBOUR_KEEP_S; });

  for (const IwEvent& e : scan_events) {
    auto& times = cache.scan_times[e.iface];
    for (uint32_t f : e.freqs) times[f] = e.ts;
  }
  for (const auto& [iface, entries] : survey) {
    for (const SurveyEntry& e : entries) {
      if (e.in_use) cache.scan_times[iface][e.freq] = now;
    }
  }
  for (auto& [iface, times] : cache.scan_times) {
    std::erase_if(times, [&](const auto& t) { return now - t.second > NEIGHBOUR_KEEP_S; });
  }
}

std::optional<NeighbourView> group_neighbours(const NeighbourCache& cache, double now) {
  if (!cache.last_scan) return std::nullopt;
  NeighbourView view;
  view.last_scan = *cache.last_scan;
  for (const auto& [key, cached] : cache.bss) {
    ScanBss b = cached.bss;
    b.last_seen_ms = age_ms(std::max(now - cached.seen, 0.0));
    view.lists[key.first].push_back(std::move(b));
  }
  for (auto& [iface, list] : view.lists) {
    std::stable_sort(list.begin(), list.end(), [](const ScanBss& a, const ScanBss& b) {
      if (a.freq != b.freq) return a.freq < b.freq;
      return a.bssid < b.bssid;
    });
  }
  return view;
}

}  // namespace corvane
