// Cost of one outside command as the daemon runs it every poll: a program
// that exits at once, the same from a process holding a large heap (the
// history tiers of a long-running daemon), and one that prints a large
// station dump's worth of output.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "command.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

void BM_RunCommandTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto r = run_command("true", {}, 5s);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunCommandTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The heap is touched so that its pages are really mapped: starting a child
// then has to deal with every one of them.
void BM_RunCommandTrueLargeHeap(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  std::unique_ptr<char[]> heap(new char[bytes]);
  std::memset(heap.get(), 1, bytes);
  for (auto _ : state) {
    auto r = run_command("true", {}, 5s);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
    // Writing after each start shows what copy-on-write costs the parent.
    for (size_t i = 0; i < bytes; i += 4096) heap[i] = static_cast<char>(heap[i] + 1);
  }
  benchmark::DoNotOptimize(heap.get());
}
BENCHMARK(BM_RunCommandTrueLargeHeap)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunCommandOutput(benchmark::State& state) {
  const std::string bytes = std::to_string(state.range(0));
  for (auto _ : state) {
    auto r = run_command("head", {"-c", bytes, "/dev/zero"}, 5s);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RunCommandOutput)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
BENCHMARK_MAIN();
