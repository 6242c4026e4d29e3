// Saving and restoring the history file at the sizes a busy access point
// reaches in a year: every slot of every tier of the series the demo access
// point records and of 128 clients, each slot with its seconds. How long
// the state mutex is held (what the collector may have to wait for), what
// the whole save costs, and how far it raises the resident memory over what
// the process held before (the counter save_growth_MiB, beside the file's
// size); then the restore of files of many clients and of the largest file
// a start reads, with the peak resident memory it takes.
//
// The process takes the daemon's allocator settings (large blocks go back
// to the kernel when freed), so that resident memory means what it means
// in the daemon.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

constexpr size_t CLIENTS = MAX_CLIENT_HISTORY;
constexpr double MIB = 1024.0 * 1024.0;

// A line of /proc/self/status, in bytes (0 if unknown).
double status_bytes(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) return std::atof(line.c_str() + n) * 1024.0;
  }
  return 0.0;
}

// Peak resident memory while `work` runs, over the resident memory before
// it, in bytes. Memory freed earlier is given back first, and the peak mark
// is reset to the memory held now.
template <typename Work>
double resident_growth(Work&& work) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = status_bytes("VmRSS:");
  work();
  return status_bytes("VmHWM:") - before;
}

struct Full {
  SharedHandle shared;
  size_t series = 0;
  size_t points = 0;
};

std::string client_key(size_t c, const char* dir) {
  char key[40];
  std::snprintf(key, sizeof key, "sta:02:00:00:00:%02zx:%02zx:%s", c >> 8, c & 0xff, dir);
  return key;
}

// Two real demo ticks name the demo's series; then every tier of every
// series, those of 128 clients besides, is filled to capacity with slot
// means ending now, each standing for its whole slot.
Full& full() {
  static Full f = [] {
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024);
    Full out;
    out.shared = shared_state_new(demo_source_new(), std::make_shared<const ControlContext>(),
                                  std::make_shared<EventLog>(), 2.0);
    collector_tick(*out.shared);
    collector_tick(*out.shared);
    out.shared->with_state([&](State& state) {
      HistoryState& st = state.history;
      std::vector<std::string> keys;
      for (const auto& entry : st.tier_open[0]) {
        if (client_of(entry.first).empty()) keys.push_back(entry.first);
      }
      for (size_t c = 0; c < CLIENTS; ++c) {
        keys.push_back(client_key(c, "tx"));
        keys.push_back(client_key(c, "rx"));
      }
      uint64_t x = DEMO_SEED;
      const double now = wall_now();
      for (size_t i = 0; i < TIERS.size(); ++i) {
        const int64_t last = static_cast<int64_t>(now / TIERS[i].step) - 1;
        for (const std::string& key : keys) {
          for (uint64_t k = TIERS[i].capacity; k > 0; --k) {
            double mean = rng_uniform(x) * 1000.0;
            flush_bucket(st.tier_series[i], key,
                         OpenBucket{last - static_cast<int64_t>(k) + 1, mean * 2.0, 2, TIERS[i].step}, i);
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

std::string bench_path(const char* what) {
  return "/tmp/corvane-history-bench-" + std::to_string(getpid()) + "-" + what + ".json";
}

void counters(benchmark::State& state, const Full& f) {
  state.counters["series"] = static_cast<double>(f.series);
  state.counters["points"] = static_cast<double>(f.points);
}

// Exactly the section a save runs under the state mutex, into buffers that
// are ready (a save makes them ready before it takes the lock).
void BM_LockedSnapshot(benchmark::State& state) {
  const Full& f = full();
  TierSnapshot scratch;
  copy_tiers(*f.shared, scratch);
  for (auto _ : state) {
    f.shared->with_state([&](const State& s) {
      snapshot_tiers(s.history, scratch);
      benchmark::ClobberMemory();
    });
  }
  counters(state, f);
  state.counters["snapshot_MiB"] =
      static_cast<double>(scratch.values.size() * (sizeof(double) + sizeof(Cover)) + scratch.keys.size()) / MIB;
}
BENCHMARK(BM_LockedSnapshot)->Unit(benchmark::kMillisecond);

// The whole save of the daemon: copy, write piece by piece, flush to disk,
// rename; and how far it raises the resident memory.
void BM_SaveToFile(benchmark::State& state) {
  const Full& f = full();
  const std::string path = bench_path("save");
  HistorySaver saver(path, f.shared, std::make_shared<EventLog>());
  double growth = 0.0;
  for (auto _ : state) {
    growth = std::max(growth, resident_growth([&] {
                        if (!saver.save()) state.SkipWithError("save failed");
                      }));
  }
  const double file = static_cast<double>(std::filesystem::file_size(path));
  std::remove(path.c_str());
  counters(state, f);
  state.counters["file_MiB"] = file / MIB;
  state.counters["save_growth_MiB"] = growth / MIB;
  state.counters["growth_per_file_byte"] = growth / file;
}
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// For comparison: the same file with its whole text in memory before it is
// written.
void BM_SaveWholeText(benchmark::State& state) {
  const Full& f = full();
  const std::string path = bench_path("whole");
  double growth = 0.0;
  for (auto _ : state) {
    growth = std::max(growth, resident_growth([&] {
                        if (!write_file_replacing(path, export_history(*f.shared))) state.SkipWithError("save failed");
                      }));
  }
  const double file = static_cast<double>(std::filesystem::file_size(path));
  std::remove(path.c_str());
  counters(state, f);
  state.counters["file_MiB"] = file / MIB;
  state.counters["save_growth_MiB"] = growth / MIB;
}
BENCHMARK(BM_SaveWholeText)->Unit(benchmark::kMillisecond)->Iterations(3);

// What a collector tick waits for the state mutex while saves run back to
// back in another thread: each iteration is one lock acquisition.
void BM_CollectorWaitDuringSaves(benchmark::State& state) {
  const Full& f = full();
  std::atomic<bool> stop{false};
  const std::string path = bench_path("wait");
  std::thread saving([&] {
    HistorySaver saver(path, f.shared, std::make_shared<EventLog>());
    while (!stop.load()) saver.save();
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
  saving.join();
  std::remove(path.c_str());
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

// The largest file a start reads filled with the most series it can hold:
// one point each, in the shortest form the reader takes (records as
// arrays, short keys, whole numbers), spread over the three tiers. Written
// back in the daemon's own form it would be far longer than a start reads.
std::string file_of_one_point_series() {
  const double now = wall_now();
  std::string text = "[1,0,[";
  const size_t per_tier = HISTORY_FILE_MAX_BYTES / 3;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    if (i) text += ',';
    text += std::string("[\"") + TIERS[i].name + "\"," + std::to_string(TIERS[i].step) + ",{";
    const std::string start = std::to_string(static_cast<int64_t>(now / TIERS[i].step) - 1);
    const size_t end = text.size() + per_tier - 64;
    char key[16];
    for (size_t k = 0; text.size() < end; ++k) {
      std::snprintf(key, sizeof key, "%zx", k);
      if (k) text += ',';
      text += std::string("\"") + key + "\":[" + start + ",[1]]";
    }
    text += "},{}]";
  }
  return text + "]]";
}

// The restore at start: reading the file and merging it into a fresh
// state, client bound included (the start waits for all of it), and the
// peak resident memory it takes over the text of the file.
void import_file(benchmark::State& state, const std::string& text) {
  size_t restored = 0;
  size_t left_out = 0;
  double growth = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto shared = shared_state_new(demo_source_new(), std::make_shared<const ControlContext>(),
                                   std::make_shared<EventLog>(), 2.0);
    state.ResumeTiming();
    growth = std::max(growth, resident_growth([&] {
                        auto got = import_history(*shared, text);
                        if (!got) state.SkipWithError(got.error().c_str());
                        restored = got ? got->series : 0;
                        left_out = got ? got->clients_left_out : 0;
                      }));
    state.PauseTiming();
    shared.reset();
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = static_cast<double>(text.size()) / MIB;
  state.counters["restored"] = static_cast<double>(restored);
  state.counters["left_out"] = static_cast<double>(left_out);
  state.counters["import_growth_MiB"] = growth / MIB;
}

void BM_ImportClients(benchmark::State& state) {
  import_file(state, file_of_clients(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ImportClients)->Arg(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportClients)->Arg(50000)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ImportOnePointSeries(benchmark::State& state) { import_file(state, file_of_one_point_series()); }
BENCHMARK(BM_ImportOnePointSeries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
