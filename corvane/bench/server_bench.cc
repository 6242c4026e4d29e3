// What one "/api/state" request costs end to end over a kept-alive loopback
// connection to the in-process listener, with the demo document in place,
// and how long a collector tick runs (the longest a request can wait for
// the state mutex). The wrk figures come from bench/load.sh.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <string>
#include <thread>

#include "collector.h"
#include "demo.h"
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

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
