// The real daemon (corvane --demo) on a loopback port and on a Unix socket,
// spoken to over raw sockets: every route, the listener's errors, the
// banner and the control endpoint with fake tools.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "http_client.h"
#include "server.h"
#include "testutil.h"

namespace corvane {
namespace {

using testing::HttpReply;
using testing::RawConn;
using testing::RunningProgram;

// The daemon, started and waited for until its banner is out.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args, testing::RunOptions opts = {})
      : prog_(testing::corvane_bin(), with_demo(std::move(args)), opts) {
    ready_ = RunningProgram::wait_until(
        [&] { return prog_.err().find("listening on") != std::string::npos || prog_.exited(); }, 20.0);
  }
  bool ready() { return ready_ && !prog_.exited(); }
  RunningProgram& prog() { return prog_; }

 private:
  static std::vector<std::string> with_demo(std::vector<std::string> args) {
    args.insert(args.begin(), "--demo");
    return args;
  }
  RunningProgram prog_;
  bool ready_ = false;
};

std::optional<HttpReply> get(int port, std::string_view target, std::string_view method = "GET",
                             std::string_view headers = {}, std::string_view body = {}) {
  return testing::http_request(RawConn::tcp(port), method, target, headers, body);
}

TEST(DaemonOverTcp, ServesEveryRoute) {
  const int port = testing::free_tcp_port();
  Daemon d({"--port", std::to_string(port), "--interval", "0.3"});
  ASSERT_TRUE(d.ready()) << d.prog().err();
  EXPECT_EQ(d.prog().err(), "corvane 0.1.0 listening on http://127.0.0.1:" + std::to_string(port) +
                                "/  (demo data)\n");

  // The first tick replaces the initial document.
  nlohmann::json state;
  ASSERT_TRUE(RunningProgram::wait_until(
      [&] {
        auto r = get(port, "/api/state?ignored=1");
        if (!r || r->status != 200) return false;
        state = nlohmann::json::parse(r->body);
        return state["ts"].get<double>() > 0.0;
      },
      10.0));
  EXPECT_EQ(state["demo"], true);
  EXPECT_FALSE(state["radios"].empty());

  auto page = get(port, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(page->chunked);
  EXPECT_EQ(page->header("Content-Length"), std::to_string(page->body.size()));
  // Compared whole but reported by size: the page is too long to print.
  auto on_disk = testing::read_file(testing::fakes_dir() + "/../../page/index.html");
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(*on_disk == page->body) << "page served " << page->body.size() << " bytes, file has " << on_disk->size();
  auto index = get(port, "/index.html");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->body == page->body);

  // Live history fills from the first ticks on; tiers are objects too.
  auto live = get(port, "/api/history");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_TRUE(nlohmann::json::parse(live->body).is_object());
  EXPECT_FALSE(nlohmann::json::parse(live->body).empty());
  auto tier = get(port, "/api/history?tier=10m");
  ASSERT_TRUE(tier);
  EXPECT_EQ(tier->status, 200);
  EXPECT_TRUE(nlohmann::json::parse(tier->body).is_object());
  auto bad_tier = get(port, "/api/history?tier=");
  ASSERT_TRUE(bad_tier);
  EXPECT_EQ(bad_tier->status, 400);
  EXPECT_EQ(bad_tier->body, "unknown tier (use 1m, 10m or 1h)\n");

  auto events = get(port, "/api/events?since=0");
  ASSERT_TRUE(events);
  auto all = nlohmann::json::parse(events->body);
  ASSERT_TRUE(all.is_array());
  ASSERT_FALSE(all.empty());
  uint64_t last = all.back()["id"].get<uint64_t>();
  auto newer = get(port, "/api/events?since=" + std::to_string(last));
  ASSERT_TRUE(newer);
  for (const auto& e : nlohmann::json::parse(newer->body)) EXPECT_GT(e["id"].get<uint64_t>(), last);

  struct Case {
    const char* method;
    const char* target;
    int status;
  } refusals[] = {
      {"GET", "/api/state/", 404}, {"GET", "/Api/state", 404},      {"HEAD", "/", 405},
      {"GET", "/api/control", 405}, {"POST", "/api/control", 403}, {"OPTIONS", "/x", 404},
  };
  for (const auto& tc : refusals) {
    auto r = get(port, tc.target, tc.method);
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(r->header("Date"));
  }
}

TEST(DaemonOverTcp, KeepAliveAndWhatTheHttpLayerRefuses) {
  const int port = testing::free_tcp_port();
  Daemon d({"--port", std::to_string(port)});
  ASSERT_TRUE(d.ready()) << d.prog().err();

  RawConn c = RawConn::tcp(port);
  ASSERT_TRUE(c.send("GET /api/state HTTP/1.1\r\nHost: t\r\n\r\nGET /nope HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c.read_reply();
  auto b = c.read_reply();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 404);
  ASSERT_TRUE(c.send("GET /api/events HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto e = c.read_reply();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 200);
  EXPECT_TRUE(c.wait_closed());

  struct Case {
    const char* raw;
    int status;
  } cases[] = {
      {"GET /api/state HTTP/3.0\r\n\r\n", 505},
      {"GET /api/state\r\n\r\n", 400},
      {"GET /api/state HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", 417},
  };
  for (const auto& tc : cases) {
    RawConn raw = RawConn::tcp(port);
    ASSERT_TRUE(raw.send(tc.raw));
    auto r = raw.read_reply();
    ASSERT_TRUE(r) << tc.raw;
    EXPECT_EQ(r->status, tc.status) << tc.raw;
  }
}

TEST(DaemonOverTcp, StalledClientsLockNobodyOut) {
  const int port = testing::free_tcp_port();
  Daemon d({"--port", std::to_string(port)});
  ASSERT_TRUE(d.ready()) << d.prog().err();

  // A crowd of local clients that connect and say nothing, and one that
  // holds more than a network peer's share of 64: on loopback the address
  // tells no clients apart, so only the total bounds them.
  std::vector<RawConn> crowd;
  for (int i = 0; i < 300; ++i) {
    const std::string from = "127.0.3." + std::to_string(1 + i / 60);
    crowd.push_back(RawConn::tcp_from(port, from.c_str()));
    ASSERT_TRUE(crowd.back().ok()) << i;
  }
  std::vector<RawConn> greedy;
  for (int i = 0; i < 70; ++i) greedy.push_back(RawConn::tcp_from(port, "127.0.4.1"));

  std::vector<double> took;
  for (int i = 0; i < 10; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = get(port, "/api/state");
    took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  std::sort(took.begin(), took.end());
  // Locked out, a client would wait for the 10 s of a stalled one's head
  // limit; the bounds leave an emulator on a loaded machine its room.
  EXPECT_LT(took[took.size() / 2], 1.0);
  EXPECT_LT(took.back(), 5.0);

  for (auto& c : crowd) EXPECT_TRUE(c.quiet());
  for (auto& c : greedy) EXPECT_TRUE(c.quiet());
}

// This thread in a network namespace of its own, with `ip -batch` run on
// it, and back in the machine's own at the end; the programs it starts
// inherit the namespace, the machine's network is untouched.
class OwnNetworkNamespace {
 public:
  explicit OwnNetworkNamespace(const std::string& ip_batch) {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) {
      why_ = std::string("cannot keep the network namespace: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("no network namespace of its own: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    const std::string file = dir_.file("ip.batch");
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      std::fputs(ip_batch.c_str(), f);
      std::fclose(f);
    }
    if (std::system(("ip -batch " + file + " >/dev/null 2>&1").c_str()) != 0) why_ = "ip cannot set up the namespace";
  }
  ~OwnNetworkNamespace() {
    if (entered_) ::setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) ::close(saved_);
  }
  bool ok() const { return entered_ && why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  testing::TempDir dir_;
  int saved_ = -1;
  bool entered_ = false;
  std::string why_;
};

// One host with seventy addresses of its /64 (privacy addresses, say) is
// one peer: together they hold one peer's share of 64 connections, and a
// host of another /64 is still served.
TEST(DaemonOverTcp, SeventyAddressesOfOneIpv6SlashSixtyFourHoldOnePeersShare) {
  if (testing::emulated()) GTEST_SKIP() << "no network namespace set up under an emulator";
  const std::string server = "2001:db8:1::ffff";
  auto address = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "2001:db8:1::%x", i);
    return std::string(text);
  };
  std::string batch = "link set lo up\n";
  for (int i = 1; i <= 70; ++i) batch += "addr add " + address(i) + "/128 dev lo nodad\n";
  batch += "addr add " + server + "/128 dev lo nodad\naddr add 2001:db8:2::1/128 dev lo nodad\n";
  OwnNetworkNamespace ns(batch);
  if (!ns.ok()) GTEST_SKIP() << ns.why();

  const int port = 8996;
  Daemon d({"--bind", server, "--port", std::to_string(port)});
  ASSERT_TRUE(d.ready()) << d.prog().err();
  std::vector<RawConn> crowd;
  for (int i = 1; i <= 70; ++i) {
    for (int k = 0; k < 2; ++k) {
      crowd.push_back(RawConn::tcp_from(port, address(i).c_str(), server.c_str()));
      ASSERT_TRUE(crowd.back().ok()) << address(i);
    }
  }
  auto open = [&] { return std::count_if(crowd.begin(), crowd.end(), [](const RawConn& c) { return c.quiet(); }); };
  EXPECT_TRUE(RunningProgram::wait_until([&] { return open() == 64; }, 5.0)) << open();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(open(), 64);

  auto r = testing::http_request(RawConn::tcp_from(port, "2001:db8:2::1", server.c_str()), "GET", "/api/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(DaemonOverUnixSocket, ReplacesAStaleSocketAndServes) {
  testing::TempDir dir;
  const std::string path = dir.file("corvane.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  Daemon d({"--listen", "unix:" + path});
  ASSERT_TRUE(d.ready()) << d.prog().err();
  EXPECT_EQ(d.prog().err(), "corvane 0.1.0 listening on unix:" + path + "  (demo data)\n");
  auto r = testing::http_request(RawConn::unix_socket(path), "GET", "/api/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body)["demo"], true);
  auto page = testing::http_request(RawConn::unix_socket(path), "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->chunked);
  EXPECT_EQ(page->header("Content-Length"), std::to_string(page->body.size()));
}

TEST(DaemonOverUnixSocket, ASecondDaemonLeavesTheFirstOnesSocketAlone) {
  testing::TempDir dir;
  const std::string path = dir.file("corvane.sock");
  Daemon first({"--listen", "unix:" + path});
  ASSERT_TRUE(first.ready()) << first.prog().err();
  testing::RunOptions opts;
  opts.time_limit_s = 20.0;
  auto second = testing::run_program(testing::corvane_bin(), {"--demo", "--listen", "unix:" + path}, opts);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "corvane: cannot listen on unix:" + path + ": Address already in use (os error 98)\n");
  auto r = testing::http_request(RawConn::unix_socket(path), "GET", "/api/state");
  ASSERT_TRUE(r) << "the first daemon lost its socket";
  EXPECT_EQ(r->status, 200);
}

TEST(DaemonOverTcp, PortZeroShowsThePortBound) {
  Daemon d({"--port", "0"});
  ASSERT_TRUE(d.ready()) << d.prog().err();
  const std::string err = d.prog().err();
  const std::string prefix = "corvane 0.1.0 listening on http://127.0.0.1:";
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  const int port = std::atoi(err.c_str() + prefix.size());
  EXPECT_NE(port, 0) << err;
  EXPECT_EQ(err, prefix + std::to_string(port) + "/  (demo data)\n");
  auto r = get(port, "/api/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A history file with a year of hourly points in 60 series, whose "1h"
// answer is about 12 MB.
std::string year_of_history() {
  const int64_t now_slot = static_cast<int64_t>(std::time(nullptr)) / 3600;
  std::string v;
  for (int64_t i = 0; i < 8760; ++i) v += (i ? "," : "") + std::to_string(1000 + i % 977) + ".125";
  std::string series;
  for (int i = 0; i < 60; ++i) {
    if (i) series += ",";
    series += "\"sta:02:00:00:00:00:" + std::to_string(10 + i) + ":tx\":{\"start\":" + std::to_string(now_slot - 8759) +
              ",\"v\":[" + v + "]}";
  }
  return R"({"version":1,"saved":0.0,"tiers":[{"name":"1m","secs":60.0,"series":{},"open":{}},)"
         R"({"name":"10m","secs":600.0,"series":{},"open":{}},{"name":"1h","secs":3600.0,"series":{)" +
         series + "},\"open\":{}}]}";
}

long resident_kib(int pid) {
  auto status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  size_t at = status->find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(status->c_str() + at + 6);
}

TEST(DaemonOverTcp, ClientsThatNeverReadHoldBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory says little under the address sanitizer";
#endif
  if (testing::emulated()) GTEST_SKIP() << "resident memory is the emulator's";
  testing::TempDir dir;
  const std::string file = dir.write("h.json", year_of_history());
  const int port = testing::free_tcp_port();
  Daemon d({"--port", std::to_string(port), "--history-file", file, "--history-save", "3600"});
  ASSERT_TRUE(d.ready()) << d.prog().err();
  auto one = get(port, "/api/history?tier=1h");
  ASSERT_TRUE(one);
  ASSERT_GT(one->body.size(), size_t{11} << 20);
  const long before = resident_kib(d.prog().pid());

  // Each asks a different question, so no answer is shared, and none
  // takes a byte of its answer.
  std::vector<RawConn> conns;
  for (int i = 0; i < 30; ++i) {
    conns.push_back(RawConn::tcp_with_window(port, 4096));
    ASSERT_TRUE(conns.back().ok());
    ASSERT_TRUE(conns.back().send("GET /api/history?tier=1h&n=" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  // Thirty answers would be some 360 MB; the budget for answers not yet
  // taken is 48 MiB, and a render or two may run past it. Two seconds are
  // time for several renders more than that.
  const long bound = before + 100 * 1024;
  long peak = before;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end && peak < bound) {
    peak = std::max(peak, resident_kib(d.prog().pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Meanwhile the state is answered as ever.
  auto state = get(port, "/api/state");
  conns.clear();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_LT(peak, bound) << "before " << before << " KiB, peak " << peak << " KiB";
}

#ifndef CORVANE_ALLOC_PRELOAD
#define CORVANE_ALLOC_PRELOAD ""
#endif

// The daemon with allocations failing where `env` chooses
// (tests/support/alloc_preload.c).
testing::RunOptions failing_allocations(std::vector<std::pair<std::string, std::string>> env) {
  testing::RunOptions opts;
  opts.env = testing::preload_env(CORVANE_ALLOC_PRELOAD, std::move(env));
  return opts;
}

// Such tests skip before they start the daemon where the library cannot
// reach it (testing::allocations_can_fail), and after it where the library
// did not reach it (a static program).
#define SKIP_WHERE_ALLOCATIONS_CANNOT_FAIL()                                                  \
  do {                                                                                      \
    if (!testing::allocations_can_fail()) {                                                 \
      GTEST_SKIP() << "allocations cannot be made to fail here";                           \
    }                                                                                       \
  } while (0)
#define SKIP_WITHOUT_FAILING_ALLOCATIONS(d)                                                   \
  do {                                                                                      \
    if (!testing::preloaded((d).prog().pid(), "alloc_preload")) {                           \
      GTEST_SKIP() << "failing allocations cannot be preloaded into this daemon";          \
    }                                                                                       \
  } while (0)

size_t events_saying(int port, const std::string& msg) {
  auto events = get(port, "/api/events");
  EXPECT_TRUE(events && events->status == 200);
  if (!events || events->status != 200) return 0;
  size_t n = 0;
  for (const auto& e : nlohmann::json::parse(events->body)) {
    if (e["msg"] == msg) {
      EXPECT_EQ(e["level"], "error");
      EXPECT_EQ(e["kind"], "system");
      ++n;
    }
  }
  return n;
}

void expect_busy(const std::optional<HttpReply>& r) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Retry-After"), "1");
  EXPECT_EQ(r->body, "busy, try again shortly\n");
}

// No memory for the copy of a large history, as under an address-space
// limit: the answer is a 503, never an empty history, and four of them
// leave one event. Smaller answers are still made.
TEST(DaemonOutOfMemory, AHistoryAnswerThatCannotBeMadeIs503AndAnEvent) {
  SKIP_WHERE_ALLOCATIONS_CANNOT_FAIL();
  testing::TempDir dir;
  const std::string file = dir.write("h.json", year_of_history());
  const int port = testing::free_tcp_port();
  Daemon d({"--port", std::to_string(port), "--history-file", file, "--history-save", "3600"},
           failing_allocations({{"CORVANE_TEST_ALLOC_THREAD", "http-render"},
                                {"CORVANE_TEST_ALLOC_MIN", std::to_string(4 << 20)}}));
  ASSERT_TRUE(d.ready()) << d.prog().err();
  SKIP_WITHOUT_FAILING_ALLOCATIONS(d);
  std::vector<RawConn> four;
  for (int i = 0; i < 4; ++i) {
    four.push_back(RawConn::tcp(port));
    ASSERT_TRUE(four.back().send("GET /api/history?tier=1h&n=" + std::to_string(i) +
                                 " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  }
  for (auto& c : four) expect_busy(c.read_reply());
  auto one = get(port, "/api/history?tier=1h&keys=sta:02:00:00:00:00:10:");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(nlohmann::json::parse(one->body)["sta:02:00:00:00:00:10:tx"].size(), 8760u);
  EXPECT_EQ(events_saying(port, "history answer failed: out of memory"), 1u);
}

// A large answer goes out whole to an HTTP/1.1 client, its length told
// ahead, so no framing of its pieces is built while it is written: with
// every allocation of the size such framing takes failing on the event
// loops, each large answer is whole or a failure of its own, and the
// daemon answers on. HTTP/1.0 clients always had the length.
TEST(DaemonOutOfMemory, ALargeAnswerIsSentWithItsLengthAndNoFramingToBuild) {
  SKIP_WHERE_ALLOCATIONS_CANNOT_FAIL();
  testing::TempDir dir;
  const std::string file = dir.write("h.json", year_of_history());
  const int port = testing::free_tcp_port();
  Daemon d({"--port", std::to_string(port), "--history-file", file, "--history-save", "3600"},
           failing_allocations({{"CORVANE_TEST_ALLOC_THREAD", "http-loop"}, {"CORVANE_TEST_ALLOC_SIZE", "56"}}));
  ASSERT_TRUE(d.ready()) << d.prog().err();
  SKIP_WITHOUT_FAILING_ALLOCATIONS(d);
  for (const char* target : {"/", "/api/history?tier=1h&keys=sta:02:00:00:00:00:10:", "/index.html"}) {
    for (const char* version : {"1.1", "1.0"}) {
      SCOPED_TRACE(std::string(target) + " HTTP/" + version);
      RawConn c = RawConn::tcp(port);
      ASSERT_TRUE(c.send(std::string("GET ") + target + " HTTP/" + version + "\r\nHost: t\r\n\r\n"));
      auto r = c.read_reply(10.0);
      ASSERT_TRUE(r) << "no whole answer; daemon " << (d.prog().exited() ? "ended: " + d.prog().err() : "runs");
      ASSERT_EQ(r->status, 200);
      EXPECT_FALSE(r->chunked);
      EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
      EXPECT_GT(r->body.size(), size_t{32} << 10);
    }
  }
  auto state = get(port, "/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_FALSE(d.prog().exited()) << d.prog().err();
}

// An events answer that cannot be made is a failure, never an empty list;
// one with nothing to list needs no room and is still answered.
TEST(DaemonOutOfMemory, AnEventsAnswerThatCannotBeMadeIs503) {
  SKIP_WHERE_ALLOCATIONS_CANNOT_FAIL();
  testing::TempDir dir;
  const std::string token_file = dir.write("token", "oom-token-123\n", 0600);
  const int port = testing::free_tcp_port();
  // The answer's buffer for 400 events and more is some 40 KB.
  Daemon d({"--port", std::to_string(port), "--allow-control", "--control-dry-run", "--control-token-file", token_file},
           failing_allocations({{"CORVANE_TEST_ALLOC_THREAD", "http-render"},
                                {"CORVANE_TEST_ALLOC_MIN", std::to_string(32 << 10)}}));
  ASSERT_TRUE(d.ready()) << d.prog().err();
  SKIP_WITHOUT_FAILING_ALLOCATIONS(d);
  for (int i = 0; i < 400; ++i) {
    auto r = get(port, "/api/control", "POST", "X-Token: oom-token-123\r\n", R"({"action":"scan","iface":"wlan0"})");
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  expect_busy(get(port, "/api/events?since=0"));
  // Nothing newer than asked for: "[]" is the answer.
  auto none = get(port, "/api/events?since=1000000");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "[]");
}

// A render whose worker runs out of memory while it takes the job from the
// queue still finishes it: its request is answered within the wait, and
// its place in the counts comes back, so the same query and more requests
// than there are places are answered after it. Once with only the first
// allocation of that size failing, once with every one.
TEST(DaemonOutOfMemory, ARenderTakenFromTheQueueWithoutMemoryIsStillFinished) {
  SKIP_WHERE_ALLOCATIONS_CANNOT_FAIL();
  for (const char* count : {"1", "-1"}) {
    SCOPED_TRACE(std::string("failing allocations: ") + count);
    const bool only_first = std::string(count) == "1";
    const int port = testing::free_tcp_port();
    Daemon d({"--port", std::to_string(port), "--interval", "0.3"},
             failing_allocations({{"CORVANE_TEST_ALLOC_THREAD", "http-render"},
                                  {"CORVANE_TEST_ALLOC_SIZE", "16"},
                                  {"CORVANE_TEST_ALLOC_COUNT", count}}));
    ASSERT_TRUE(d.ready()) << d.prog().err();
    SKIP_WITHOUT_FAILING_ALLOCATIONS(d);
    RawConn first = RawConn::tcp(port);
    ASSERT_TRUE(first.send("GET /api/history?tier=1m HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    // The wait is 10 s; the margin is for a loaded machine.
    auto answer = first.read_reply(20.0);
    ASSERT_TRUE(answer) << "no answer to the first render";
    EXPECT_TRUE(answer->status == 200 || answer->status == 503) << answer->status;
    for (int i = 0; i < 140; ++i) {
      auto r = get(port, i % 2 ? "/api/events?since=0" : "/api/history?tier=1m");
      ASSERT_TRUE(r) << "request " << i;
      if (only_first) {
        ASSERT_EQ(r->status, 200) << "request " << i << ": " << r->body;
      } else {
        ASSERT_TRUE(r->status == 200 || r->status == 503) << "request " << i << ": " << r->status;
      }
    }
    EXPECT_FALSE(d.prog().exited()) << d.prog().err();
  }
}

// An allocation that fails while a connection is being set up (its object,
// its descriptor's registration, the post that starts it) or while its
// first request is read costs that connection, never the listener.
TEST(DaemonOutOfMemory, AConnectionThatCannotBeSetUpCostsOnlyItself) {
  SKIP_WHERE_ALLOCATIONS_CANNOT_FAIL();
  for (int k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    const int port = testing::free_tcp_port();
    Daemon d({"--port", std::to_string(port)},
             failing_allocations({{"CORVANE_TEST_ALLOC_AFTER_ACCEPT", std::to_string(k)}}));
    ASSERT_TRUE(d.ready()) << d.prog().err();
    SKIP_WITHOUT_FAILING_ALLOCATIONS(d);
    RawConn first = RawConn::tcp(port);
    ASSERT_TRUE(first.send("GET /api/state HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    // Answered (a 500 where the handler failed) or closed, not left open.
    if (!first.read_reply(5.0)) {
      EXPECT_TRUE(first.wait_closed(5.0));
    }
    for (int i = 0; i < 3; ++i) {
      auto r = testing::http_request(RawConn::tcp(port), "GET", "/api/state");
      ASSERT_TRUE(r) << "request " << i << " after the failure";
      EXPECT_EQ(r->status, 200);
    }
  }
}

// Keeping an answer to share it is only a saving: when the copy of its key
// finds no memory, the answer is still sent and its render's place freed,
// here more times than there are places.
TEST(DaemonOutOfMemory, AnAnswerThatCannotBeKeptIsStillSent) {
  SKIP_WHERE_ALLOCATIONS_CANNOT_FAIL();
  const std::string pad(780, 'x');
  auto query = [&](int i) {
    char n[8];
    std::snprintf(n, sizeof n, "%03d", i);
    return "keys=agg:&n=" + std::string(n) + "&pad=" + pad;
  };
  // The kept copy of the key "history?QUERY" is the only allocation of
  // this size on the workers.
  const size_t key_alloc = std::string("history?").size() + query(0).size() + 1;
  const int port = testing::free_tcp_port();
  Daemon d({"--port", std::to_string(port)},
           failing_allocations({{"CORVANE_TEST_ALLOC_THREAD", "http-render"},
                                {"CORVANE_TEST_ALLOC_SIZE", std::to_string(key_alloc)}}));
  ASSERT_TRUE(d.ready()) << d.prog().err();
  SKIP_WITHOUT_FAILING_ALLOCATIONS(d);
  for (int i = 0; i < 140; ++i) {
    auto r = get(port, "/api/history?" + query(i));
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
  }
}

// One allocation in eight failing on the control actions' threads, four
// actions at a time, ten times over: whatever each action's failure hits,
// it costs that action alone. Each is answered, as failed where its memory
// ran out ("ok":false, or the empty 500 of an answer that could not be
// made), or its connection is closed; the daemon serves on.
TEST(DaemonOutOfMemory, AControlActionThatCannotAllocateCostsOnlyItself) {
  SKIP_WHERE_ALLOCATIONS_CANNOT_FAIL();
  testing::TempDir dir;
  const std::string token_file = dir.write("token", "oom-token-123\n", 0600);
  const int port = testing::free_tcp_port();
  Daemon d({"--port", std::to_string(port), "--allow-control", "--control-dry-run", "--control-token-file", token_file},
           failing_allocations({{"CORVANE_TEST_ALLOC_THREAD", CONTROL_THREAD}, {"CORVANE_TEST_ALLOC_EVERY", "8"}}));
  ASSERT_TRUE(d.ready()) << d.prog().err();
  SKIP_WITHOUT_FAILING_ALLOCATIONS(d);
  const std::string body = R"({"action":"scan","iface":"wlan0"})";
  const std::string request = "POST /api/control HTTP/1.1\r\nHost: t\r\nX-Token: oom-token-123\r\n"
                              "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t done = 0, failed = 0, closed = 0;
  for (int round = 0; round < 10; ++round) {
    std::vector<RawConn> four;
    for (int i = 0; i < 4; ++i) {
      four.push_back(RawConn::tcp(port));
      ASSERT_TRUE(four.back().send(request)) << "round " << round;
    }
    for (auto& c : four) {
      auto r = c.read_reply(20.0);
      if (!r) {
        ASSERT_TRUE(c.wait_closed(5.0)) << "round " << round << ": neither answered nor closed";
        ++closed;
        continue;
      }
      if (r->status == 500) {
        EXPECT_EQ(r->body, "");
        ++failed;
        continue;
      }
      ASSERT_EQ(r->status, 200) << r->body;
      const auto reply = nlohmann::json::parse(r->body);
      if (reply["ok"] == true) {
        EXPECT_EQ(reply["output"], "dry-run: iw dev wlan0 scan trigger");
        ++done;
      } else {
        EXPECT_FALSE(reply["error"].get<std::string>().empty()) << r->body;
        ++failed;
      }
    }
    ASSERT_FALSE(d.prog().exited()) << "round " << round << ": " << d.prog().err();
  }
  EXPECT_GT(failed + closed, 0u) << "no allocation failed on the actions' threads (" << done << " done)";
  auto state = get(port, "/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_FALSE(d.prog().exited()) << d.prog().err();
}

TEST(DaemonListen, CannotListenEndsWithStatus1) {
  testing::TempDir dir;
  const std::string regular = dir.write("not-a-socket", "data");
  auto taken = http_listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(taken.has_value());
  const std::string busy_port = std::to_string(taken->local_port());

  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  } cases[] = {
      {{"--demo", "--listen", "unix:" + regular},
       "corvane: cannot listen on unix:" + regular + ": Address already in use (os error 98)\n"},
      {{"--demo", "--listen", "unix:" + dir.file("missing/dir/s.sock")},
       "corvane: cannot listen on unix:" + dir.file("missing/dir/s.sock") + ": No such file or directory (os error 2)\n"},
      {{"--demo", "--port", busy_port},
       "corvane: cannot listen on 127.0.0.1:" + busy_port + ": Address already in use (os error 98)\n"},
      {{"--demo", "--bind", "no-such-host.invalid", "--port", "8996"},
       "corvane: cannot listen on no-such-host.invalid:8996: "},
  };
  for (const auto& tc : cases) {
    testing::RunOptions opts;
    opts.time_limit_s = 20.0;
    auto r = testing::run_program(testing::corvane_bin(), tc.args, opts);
    EXPECT_EQ(r.status, 1) << tc.err_prefix;
    EXPECT_EQ(r.err.substr(0, tc.err_prefix.size()), tc.err_prefix);
  }
  EXPECT_EQ(testing::read_file(regular), "data");
}

TEST(DaemonListen, Ipv6BindTextIsBracketedInTheBanner) {
  auto probe = http_listen_tcp("::1", 0);
  if (!probe) GTEST_SKIP() << "no IPv6 loopback: " << probe.error();
  const int port = probe->local_port();
  probe = HttpListener();  // free it for the daemon
  Daemon d({"--bind", "::1", "--port", std::to_string(port)});
  ASSERT_TRUE(d.ready()) << d.prog().err();
  EXPECT_EQ(d.prog().err(), "corvane 0.1.0 listening on http://[::1]:" + std::to_string(port) + "/  (demo data)\n");
  auto r = testing::http_request(RawConn::tcp(port, "::1"), "GET", "/api/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(DaemonControl, TokenDryRunAndRealRunsOfFakeTools) {
  testing::TempDir dir;
  const std::string token_file = dir.write("token", "  e2e-token-123\n", 0600);
  const std::string iw = testing::fakes_dir() + "/http_iw";
  const std::string cli = testing::fakes_dir() + "/http_hostapd_cli";
  const std::string scan = R"({"action":"scan","iface":"wlan0"})";
  const std::string token = "X-Token: e2e-token-123\r\n";

  {
    const int port = testing::free_tcp_port();
    Daemon d({"--port", std::to_string(port), "--allow-control", "--control-token-file", token_file,
              "--control-dry-run", "--iw", iw, "--hostapd-cli", cli});
    ASSERT_TRUE(d.ready()) << d.prog().err();
    EXPECT_TRUE(RunningProgram::wait_until(
        [&] { return d.prog().err().find("control actions ENABLED (dry-run)\n") != std::string::npos; }, 5.0))
        << d.prog().err();
    auto r = get(port, "/api/control", "POST", token, scan);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true,"output":"dry-run: )" + iw + R"( dev wlan0 scan trigger"})");
    auto denied = get(port, "/api/control", "POST", "X-Token: e2e-token-12\r\n", scan);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 401);
    auto events = get(port, "/api/events");
    ASSERT_TRUE(events);
    EXPECT_NE(events->body.find("ui:scan: DRY-RUN " + iw + " dev wlan0 scan trigger"), std::string::npos);
  }
  {
    const int port = testing::free_tcp_port();
    Daemon d({"--port", std::to_string(port), "--allow-control", "--control-token-file", token_file, "--iw", iw,
              "--hostapd-cli", cli});
    ASSERT_TRUE(d.ready()) << d.prog().err();
    auto r = get(port, "/api/control", "POST", token, scan);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"ok":true,"output":"ran: dev wlan0 scan trigger"})");
    auto cs = get(port, "/api/control", "POST", token,
                  R"({"action":"chan_switch","iface":"wlan1","link":1,"freq":5180,"center1":5210,"bandwidth":80,"count":3})");
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->body,
              R"({"ok":true,"output":"OK -i wlan1 -l 1 chan_switch 3 5180 center_freq1=5210 bandwidth=80 ht vht he eht"})");
    auto failed = get(port, "/api/control", "POST", token, R"({"action":"scan","iface":"busy0"})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 200);
    EXPECT_EQ(nlohmann::json::parse(failed->body)["ok"], false);
  }
}

}  // namespace
}  // namespace corvane
