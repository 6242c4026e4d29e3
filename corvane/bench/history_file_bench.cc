// Saving the history file with all three tiers full for every series the
// demo access point records: how long the state mutex is held (what the
// collector may have to wait for), what the whole export and the whole save
// cost, and what holding the lock through the rendering would cost instead.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "demo.h"
#include "history_file.h"
#include "saver.h"
#include "util.h"

namespace corvane {
namespace {

struct Full {
  SharedHandle shared;
  size_t series = 0;
  size_t points = 0;
  size_t file_bytes = 0;
};

// Two real demo ticks name the series; then every tier of every series is
// filled to capacity with slot means ending now.
Full& full() {
  static Full f = [] {
    Full out;
    out.shared = shared_state_new(demo_source_new(), std::make_shared<const ControlContext>(),
                                  std::make_shared<EventLog>(), 2.0);
    collector_tick(*out.shared);
    collector_tick(*out.shared);
    out.shared->with_state([&](State& state) {
      HistoryState& st = state.history;
      std::vector<std::string> keys;
      for (const auto& entry : st.tier_open[0]) keys.push_back(entry.first);
      uint64_t x = DEMO_SEED;
      const double now = wall_now();
      for (size_t i = 0; i < TIERS.size(); ++i) {
        const int64_t last = static_cast<int64_t>(now / TIERS[i].step) - 1;
        for (const std::string& key : keys) {
          for (uint64_t k = TIERS[i].capacity; k > 0; --k) {
            double mean = rng_uniform(x) * 1000.0;
            flush_bucket(st.tier_series[i], key, OpenBucket{last - static_cast<int64_t>(k) + 1, mean * 2.0, 2}, i);
          }
          out.points += TIERS[i].capacity;
        }
        out.series += st.tier_series[i].size();
      }
    });
    return out;
  }();
  return f;
}

void counters(benchmark::State& state, const Full& f) {
  state.counters["series"] = static_cast<double>(f.series);
  state.counters["points"] = static_cast<double>(f.points);
  if (f.file_bytes) state.counters["file_MiB"] = static_cast<double>(f.file_bytes) / (1024.0 * 1024.0);
}

// Exactly the section export_history runs under the state mutex, into the
// saver's scratch kept from the save before (every save after the first).
void BM_LockedSnapshot(benchmark::State& state) {
  const Full& f = full();
  TierSnapshot scratch;
  for (auto _ : state) {
    f.shared->with_state([&](const State& s) {
      benchmark::DoNotOptimize(wall_now());
      snapshot_tiers(s.history, scratch);
      benchmark::ClobberMemory();
    });
  }
  counters(state, f);
}
BENCHMARK(BM_LockedSnapshot)->Unit(benchmark::kMillisecond);

// The first save of a run: its scratch is new, its pages are not yet in
// memory. This times the whole export and reports the longest lock hold
// seen by a thread that keeps taking the lock meanwhile.
void BM_FirstSaveExport(benchmark::State& state) {
  const Full& f = full();
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);  // give freed pages back, as a fresh process has none
    TierSnapshot scratch;
    state.ResumeTiming();
    benchmark::DoNotOptimize(export_history(*f.shared, scratch));
  }
  counters(state, f);
}
BENCHMARK(BM_FirstSaveExport)->Unit(benchmark::kMillisecond);

void BM_ExportHistory(benchmark::State& state) {
  Full& f = full();
  TierSnapshot scratch;
  for (auto _ : state) {
    std::string text = export_history(*f.shared, scratch);
    f.file_bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  counters(state, f);
}
BENCHMARK(BM_ExportHistory)->Unit(benchmark::kMillisecond);

// For comparison: converting and rendering with the lock held throughout.
void BM_RenderWhileLocked(benchmark::State& state) {
  const Full& f = full();
  for (auto _ : state) {
    f.shared->with_state([&](const State& s) {
      File file;
      file.saved = wall_now();
      file.tiers = tiers_for_file(s.history);
      std::string text = render_history_file(file);
      benchmark::DoNotOptimize(text);
    });
  }
  counters(state, f);
}
BENCHMARK(BM_RenderWhileLocked)->Unit(benchmark::kMillisecond);

// The whole save: export, write, flush to disk, rename.
void BM_SaveToFile(benchmark::State& state) {
  const Full& f = full();
  std::string path = "/tmp/corvane-history-bench-" + std::to_string(getpid()) + ".json";
  HistorySaver saver(path, f.shared, std::make_shared<EventLog>());
  for (auto _ : state) {
    if (!saver.save()) state.SkipWithError("save failed");
  }
  std::remove(path.c_str());
  counters(state, f);
}
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond);

// What a collector tick waits for the state mutex while saves run back to
// back in another thread: each iteration is one lock acquisition.
void BM_CollectorWaitDuringSaves(benchmark::State& state) {
  const Full& f = full();
  std::atomic<bool> stop{false};
  // Each save starts from a fresh scratch and trimmed memory, the worst
  // case (the saver of the daemon keeps its scratch between saves).
  std::thread saver([&] {
    while (!stop.load()) {
      malloc_trim(0);
      TierSnapshot scratch;
      benchmark::DoNotOptimize(export_history(*f.shared, scratch));
    }
  });
  double worst = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f.shared->with_state([](const State&) {});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, waited);
    state.SetIterationTime(waited);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.store(true);
  saver.join();
  state.counters["worst_wait_ms"] = worst * 1000.0;
  counters(state, f);
}
BENCHMARK(BM_CollectorWaitDuringSaves)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

// A file of `clients` clients (a foreign or damaged file: far more than the
// daemon keeps), each with its transmit and receive series in the "1m" and
// "10m" tiers, seen at times spread over the last day so that which
// clients are kept depends on the times, not on the key order.
std::string file_of_clients(size_t clients) {
  const double now = wall_now();
  std::string tiers;
  for (size_t i = 0; i < 2; ++i) {
    std::string series;
    uint64_t x = DEMO_SEED;
    for (size_t c = 0; c < clients; ++c) {
      const double t = now - 86000.0 * rng_uniform(x);
      char mac[32];
      std::snprintf(mac, sizeof mac, "sta:02:%02zx:%02zx:%02zx:%02zx:%02zx", (c >> 32) & 0xff, (c >> 24) & 0xff,
                    (c >> 16) & 0xff, (c >> 8) & 0xff, c & 0xff);
      const std::string start = std::to_string(static_cast<int64_t>(t / TIERS[i].step));
      for (const char* dir : {":rx", ":tx"}) {
        if (!series.empty()) series += ',';
        series += std::string("\"") + mac + dir + "\":{\"start\":" + start + ",\"v\":[1.5]}";
      }
    }
    if (!tiers.empty()) tiers += ',';
    tiers += std::string("{\"name\":\"") + TIERS[i].name + "\",\"secs\":" + std::to_string(TIERS[i].step) +
             ",\"series\":{" + series + "},\"open\":{}}";
  }
  return "{\"version\":1,\"saved\":0.0,\"tiers\":[" + tiers + "]}";
}

// The restore at start: reading the file and merging it into a fresh
// state, client bound included (the start waits for all of it).
void BM_ImportClients(benchmark::State& state) {
  const std::string text = file_of_clients(static_cast<size_t>(state.range(0)));
  size_t restored = 0;
  size_t left_out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto shared = shared_state_new(demo_source_new(), std::make_shared<const ControlContext>(),
                                   std::make_shared<EventLog>(), 2.0);
    state.ResumeTiming();
    auto got = import_history(*shared, text);
    if (!got) state.SkipWithError(got.error().c_str());
    restored = got ? got->series : 0;
    left_out = got ? got->clients_left_out : 0;
    state.PauseTiming();
    shared.reset();
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["restored"] = static_cast<double>(restored);
  state.counters["left_out"] = static_cast<double>(left_out);
}
BENCHMARK(BM_ImportClients)->Arg(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportClients)->Arg(50000)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
