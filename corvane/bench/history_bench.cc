// The largest history answers: the "1h" tier filled to capacity for every
// series the demo access point records (about 200,000 points), and the live
// view. Also reports what the filled tiers cost in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "collector.h"
#include "demo.h"
#include "history.h"
#include "util.h"

namespace corvane {
namespace {

// Resident set size of this process, bytes (0 if unknown).
double rss_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0.0;
  char line[256];
  double kb = 0.0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atof(line + 6);
  }
  std::fclose(f);
  return kb * 1024.0;
}

struct Filled {
  SharedHandle shared;
  size_t tier_points = 0;
  size_t tier_bytes = 0;
  size_t live_points = 0;
  double rss_before = 0.0;
  double rss_after = 0.0;
};

// Runs the demo through two real ticks to learn its series keys, then fills
// every tier and live series to capacity with slot means ending now.
const Filled& filled() {
  static Filled f = [] {
    Filled out;
    out.rss_before = rss_bytes();
    out.shared = shared_state_new(demo_source_new(), std::make_shared<const ControlContext>(),
                                  std::make_shared<EventLog>(), 2.0);
    collector_tick(*out.shared);
    collector_tick(*out.shared);
    out.shared->with_state([&](State& state) {
    HistoryState& st = state.history;
    std::vector<std::string> tier_keys;
    for (const auto& [key, bucket] : st.tier_open[0]) tier_keys.push_back(key);
    std::vector<std::string> live_keys;
    for (const auto& [key, ring] : st.live_series) live_keys.push_back(key);

    const double now = wall_now();
    uint64_t x = DEMO_SEED;
    for (size_t i = 0; i < TIERS.size(); ++i) {
      const TierSpec& tier = TIERS[i];
      const auto last = static_cast<int64_t>(now / tier.step);
      for (const std::string& key : tier_keys) {
        for (uint64_t k = 0; k < tier.capacity; ++k) {
          double v = rng_uniform(x) * 2000.0;
          flush_bucket(st.tier_series[i], key,
                       OpenBucket{last - static_cast<int64_t>(tier.capacity - k), v * 3.0, 3}, i);
        }
      }
    }
    for (const std::string& key : live_keys) {
      for (size_t k = 0; k < LIVE_CAPACITY_POINTS; ++k) live_push(st, key, rng_uniform(x) * 100.0, now - 2.0 * k);
    }
    for (const auto& series : st.tier_series) {
      for (const auto& [key, ring] : series) {
        out.tier_points += ring.size();
        out.tier_bytes += ring.buffer_bytes();
      }
    }
    for (const auto& [key, ring] : st.live_series) out.live_points += ring.size();
    });
    out.rss_after = rss_bytes();
    return out;
  }();
  return f;
}

void report(benchmark::State& state, const Filled& f, size_t body_bytes) {
  state.counters["tier_points"] = static_cast<double>(f.tier_points);
  state.counters["bytes_per_tier_point"] = static_cast<double>(f.tier_bytes) / static_cast<double>(f.tier_points);
  state.counters["live_points"] = static_cast<double>(f.live_points);
  state.counters["rss_MiB"] = f.rss_after / (1024.0 * 1024.0);
  state.counters["rss_growth_MiB"] = (f.rss_after - f.rss_before) / (1024.0 * 1024.0);
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
}

void BM_HistoryJsonHourTier(benchmark::State& state) {
  const Filled& f = filled();
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = history_json(*f.shared, "1h");
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  report(state, f, bytes);
}
BENCHMARK(BM_HistoryJsonHourTier)->Unit(benchmark::kMillisecond);

// What a full "1h" answer holds the state mutex for: the copy of the
// series. BM_HistoryJsonHourTier is the whole answer, copy and rendering.
void BM_HistoryLockedCopyHourTier(benchmark::State& state) {
  const Filled& f = filled();
  for (auto _ : state) {
    HistoryCopy copy;  // fresh, as each answer's is
    f.shared->with_state([&](const State& s) { copy_history(s.history, 2, {}, copy); });
    benchmark::DoNotOptimize(copy);
  }
  report(state, f, 0);
}
BENCHMARK(BM_HistoryLockedCopyHourTier)->Unit(benchmark::kMillisecond);

void BM_HistoryJsonLive(benchmark::State& state) {
  const Filled& f = filled();
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = history_json(*f.shared, std::nullopt);
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  report(state, f, bytes);
}
BENCHMARK(BM_HistoryJsonLive)->Unit(benchmark::kMillisecond);

// One tick's worth of recording: every tier key gets a value.
void BM_HistoryRecordTick(benchmark::State& state) {
  const Filled& f = filled();
  std::vector<std::string> keys;
  f.shared->with_state([&](const State& s) {
    for (const auto& [key, bucket] : s.history.tier_open[0]) keys.push_back(key);
  });
  HistoryState h;
  double t = 1.7e9;
  for (auto _ : state) {
    for (const std::string& key : keys) history_record(h, key, 1.5, t);
    t += 2.0;
  }
}
BENCHMARK(BM_HistoryRecordTick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
