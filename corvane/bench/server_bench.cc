// What one "/api/state" request costs end to end over a kept-alive loopback
// connection to the in-process listener, with the demo document in place,
// and how long a collector tick runs (the longest a request can wait for
// the state mutex). The wrk figures come from bench/load.sh.
//
// And how long one "tier=1h&cover=1" answer of a year's history for 128
// clients (every slot of every tier) holds the state mutex: copied in one
// hold into fresh memory, and in the steps HistoryAnswer takes, where only
// the listing, the counting and the copy into memory made beforehand hold
// it. The daemon-level figures come from bench/large_history.sh.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>
#include <thread>

#include "collector.h"
#include "demo.h"
#include "history.h"
#include "server.h"

namespace corvane {
namespace {

SharedHandle demo_shared() {
  auto events = std::make_shared<EventLog>();
  auto control = std::make_shared<ControlContext>();
  control->events = events;
  auto shared = shared_state_new(demo_source_new(), control, events, 0.2);
  collector_tick(*shared);
  collector_tick(*shared);
  return shared;
}

void BM_CollectorTick(benchmark::State& state) {
  auto shared = demo_shared();
  for (auto _ : state) benchmark::DoNotOptimize(collector_tick(*shared));
}
BENCHMARK(BM_CollectorTick)->Unit(benchmark::kMicrosecond);

void BM_StateRequestRoundTrip(benchmark::State& state) {
  auto shared = demo_shared();
  auto listener = http_listen_tcp("127.0.0.1", 0);
  if (!listener) {
    state.SkipWithError("cannot listen");
    return;
  }
  auto site = std::make_shared<Site>(shared, shared->events);
  HttpServer server(std::move(*listener), [site](HttpRequest req) { handle_request(std::move(req), *site); });
  const uint16_t port = server.local_port();
  std::thread t([&] { (void)server.run(); });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const std::string req = "GET /api/state HTTP/1.1\r\nHost: b\r\n\r\n";
  std::string buf(1 << 20, '\0');
  const size_t doc = shared->published()->size();
  for (auto _ : state) {
    ::send(fd, req.data(), req.size(), 0);
    // The reply is the head (a few hundred bytes) and the document.
    size_t got = 0;
    while (got < doc + 200) {
      ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got >= doc && std::string_view(buf.data(), got).find("\r\n\r\n") != std::string_view::npos) {
        size_t head = std::string_view(buf.data(), got).find("\r\n\r\n") + 4;
        if (got >= head + doc) break;
      }
    }
  }
  ::close(fd);
  server.stop();
  t.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc));
}
BENCHMARK(BM_StateRequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 128 clients, a tx and an rx series each, every slot of every tier with
// its seconds.
Shared& year_of_clients() {
  static Shared* shared = [] {
    auto* s = new Shared();
    s->with_state([](State& st) {
      const int64_t now = 1767225600;
      for (int c = 0; c < 128; ++c) {
        char mac[24];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", c / 256, c % 256);
        for (const char* dir : {"rx", "tx"}) {
          const std::string key = std::string("sta:") + mac + ":" + dir;
          for (size_t t = 0; t < TIERS.size(); ++t) {
            TierSeries& ring = st.history.tier_series[t][key];
            const int64_t last = now / static_cast<int64_t>(TIERS[t].step);
            const int64_t first = last - static_cast<int64_t>(TIERS[t].capacity) + 1;
            for (int64_t slot = first; slot <= last; ++slot) {
              ring.push_back({slot, 1000.0 + static_cast<double>((slot * 7919 + c) % 200000) / 100.0},
                             cover_of(TIERS[t].step));
            }
          }
        }
      }
    });
    return s;
  }();
  return *shared;
}

// The time the mutex is held, measured around each hold.
template <typename F>
double held(Shared& shared, F&& step) {
  const auto t0 = std::chrono::steady_clock::now();
  shared.with_state(step);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_HourAnswerHeldInOneCopy(benchmark::State& state) {
  Shared& shared = year_of_clients();
  const PointSelection points{.cover = true};
  for (auto _ : state) {
    HistoryCopy copy;  // fresh, as each answer's is
    state.SetIterationTime(held(shared, [&](const State& s) { copy_history(s.history, 2, {}, copy, points); }));
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_HourAnswerHeldInOneCopy)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_HourAnswerHeldInSteps(benchmark::State& state) {
  Shared& shared = year_of_clients();
  const PointSelection points{.cover = true};
  for (auto _ : state) {
    HistoryCopy copy;
    double locked = held(shared, [&](const State& s) { list_history(s.history, 2, copy); });
    copy.keys.choose(KeyFilter());
    HistorySize size;
    locked += held(shared, [&](const State& s) { size = size_history(s.history, copy, points); });
    reserve_history(copy, size, points);
    locked += held(shared, [&](const State& s) { copy_history(s.history, points, copy); });
    state.SetIterationTime(locked);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_HourAnswerHeldInSteps)->Unit(benchmark::kMillisecond)->UseManualTime();

// 16 KB of selectors that match nothing: tested without the mutex.
void BM_HourAnswerHeldWithManySelectors(benchmark::State& state) {
  Shared& shared = year_of_clients();
  std::vector<std::string> selectors;
  for (size_t bytes = 0; bytes < 16384; bytes += 8) selectors.push_back("x" + std::to_string(selectors.size()) + ":");
  for (auto _ : state) {
    HistoryCopy copy;
    const KeyFilter filter(selectors);
    double locked = held(shared, [&](const State& s) { list_history(s.history, 2, copy); });
    copy.keys.choose(filter);
    HistorySize size;
    locked += held(shared, [&](const State& s) { size = size_history(s.history, copy, {}); });
    reserve_history(copy, size, {});
    locked += held(shared, [&](const State& s) { copy_history(s.history, {}, copy); });
    state.SetIterationTime(locked);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_HourAnswerHeldWithManySelectors)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
