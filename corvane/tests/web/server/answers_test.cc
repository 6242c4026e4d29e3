// Rendered answers shared between requests, behind a real listener: renders
// the test holds back and counts, clients that go away, bounds on the
// renders waiting and on the bytes held by replies not yet taken.
#include "answers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <new>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "testutil.h"

namespace corvane {
namespace {

using testing::HttpReply;
using testing::RawConn;
using testing::RunningProgram;

// Targets are "/KEY/SIZE": the answer to KEY ("-" for one shared with no
// other request) is SIZE bytes, beginning with the key and the count of
// renders of it so far, and SIZE is what its render expects. Renders wait
// while the gate is shut; "/throw/0" throws, "/nomem/0" fails for want of
// memory and "/badalloc/0" throws that.
class AnswersUnderTest {
 public:
  explicit AnswersUnderTest(AnswerLimits limits, HttpLimits http = {}) {
    version_ = std::make_shared<int>(0);
    answers_ = std::make_unique<Answers>(
        limits,
        [this] {
          std::lock_guard<std::mutex> lock(mu_);
          return Answers::Version(version_);
        },
        [this](const std::string& what) {
          std::lock_guard<std::mutex> lock(mu_);
          reported_.push_back(what);
        });
    auto l = http_listen_tcp("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    server_ = std::make_unique<HttpServer>(
        std::move(*l), [this](HttpRequest req) { handle(std::move(req)); }, http);
    port_ = server_->local_port();
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~AnswersUnderTest() {
    open_gate();
    answers_->stop();
    server_->stop();
    thread_.join();
  }

  void shut_gate() {
    std::lock_guard<std::mutex> lock(mu_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }
  // The data the answers are made from changes.
  void new_version() {
    std::lock_guard<std::mutex> lock(mu_);
    version_ = std::make_shared<int>(0);
  }
  int renders(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return renders_[key];
  }
  // The keys in the order their renders began.
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }
  // Renders under way, stopped at the gate.
  int at_gate() {
    std::lock_guard<std::mutex> lock(mu_);
    return at_gate_;
  }
  int served() const { return served_.load(); }
  std::vector<std::string> reported() {
    std::lock_guard<std::mutex> lock(mu_);
    return reported_;
  }

  int port() const { return port_; }
  RawConn from(const char* source) const { return RawConn::tcp_from(port_, source); }
  RawConn connect() const { return RawConn::tcp(port_); }

 private:
  void handle(HttpRequest req) {
    const std::string target(req.target());
    const size_t slash = target.find('/', 1);
    const std::string key = target.substr(1, slash - 1);
    const size_t size = std::stoul(target.substr(slash + 1));
    ++served_;
    answers_->serve(
        std::move(req), key == "-" ? std::string() : key,
        render_of([size]() -> std::expected<size_t, std::string> { return size; },
                  [this, key, size]() -> std::expected<Answer, std::string> {
                    if (key == "throw") throw std::runtime_error("no answer");
                    if (key == "badalloc") throw std::bad_alloc();
                    if (key == "nomem") return std::unexpected(std::string("test answer failed: out of memory"));
                    std::unique_lock<std::mutex> lock(mu_);
                    const int n = ++renders_[key];
                    order_.push_back(key);
                    ++at_gate_;
                    cv_.wait(lock, [&] { return gate_open_; });
                    --at_gate_;
                    std::string body = key + " " + std::to_string(n) + " ";
                    body.resize(std::max(size, body.size()), '.');
                    return Answer{200, "text/plain", std::move(body)};
                  }));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  int at_gate_ = 0;
  std::map<std::string, int> renders_;
  std::vector<std::string> order_;
  std::vector<std::string> reported_;
  std::shared_ptr<int> version_;
  std::atomic<int> served_{0};
  std::unique_ptr<Answers> answers_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

bool send_get(RawConn& c, const std::string& target) {
  return c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
}

AnswerLimits one_worker() {
  AnswerLimits limits;
  limits.workers = 1;
  return limits;
}

TEST(Answers, OneRenderServesEveryRequestForTheKeyWhileItIsFresh) {
  AnswersUnderTest t(one_worker());
  t.shut_gate();
  std::vector<RawConn> same;
  for (int i = 0; i < 8; ++i) {
    same.push_back(t.connect());
    ASSERT_TRUE(send_get(same.back(), "/x/100"));
    if (i == 0) {
      ASSERT_TRUE(RunningProgram::wait_until([&] { return t.at_gate() == 1; }, 5.0));
    }
  }
  RawConn other = t.connect();
  ASSERT_TRUE(send_get(other, "/y/100"));
  ASSERT_TRUE(RunningProgram::wait_until([&] { return t.served() == 9; }, 5.0));
  t.open_gate();
  for (auto& c : same) {
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.substr(0, 4), "x 1 ");
    EXPECT_EQ(r->body.size(), 100u);
  }
  auto y = other.read_reply();
  ASSERT_TRUE(y);
  EXPECT_EQ(y->body.substr(0, 4), "y 1 ");
  EXPECT_EQ(t.renders("x"), 1);
  EXPECT_EQ(t.renders("y"), 1);

  // Later requests get the kept answer while the data is the same...
  auto again = testing::http_request(t.connect(), "GET", "/x/100");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.substr(0, 4), "x 1 ");
  EXPECT_EQ(t.renders("x"), 1);
  // ...and a new one once it has changed.
  t.new_version();
  again = testing::http_request(t.connect(), "GET", "/x/100");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.substr(0, 4), "x 2 ");
  // Without a key nothing is shared.
  auto a = testing::http_request(t.connect(), "GET", "/-/10");
  auto b = testing::http_request(t.connect(), "GET", "/-/10");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body.substr(0, 4), "- 1 ");
  EXPECT_EQ(b->body.substr(0, 4), "- 2 ");
}

TEST(Answers, RequestsOfClientsThatHaveGoneAreNeverRendered) {
  AnswersUnderTest t(one_worker());
  t.shut_gate();
  RawConn first = t.connect();
  ASSERT_TRUE(send_get(first, "/first/10"));
  ASSERT_TRUE(RunningProgram::wait_until([&] { return t.at_gate() == 1; }, 5.0));
  // Asked and gone at once, like a flood of abandoned requests, the same
  // key and many different ones.
  for (int i = 0; i < 40; ++i) {
    RawConn c = t.connect();
    ASSERT_TRUE(send_get(c, i % 2 ? "/gone/10" : "/gone" + std::to_string(i) + "/10"));
  }
  ASSERT_TRUE(RunningProgram::wait_until([&] { return t.served() == 41; }, 5.0));
  RawConn live = t.connect();
  ASSERT_TRUE(send_get(live, "/live/10"));
  ASSERT_TRUE(RunningProgram::wait_until([&] { return t.served() == 42; }, 5.0));
  t.open_gate();
  auto r = live.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "live 1 ...");
  ASSERT_TRUE(first.read_reply());
  EXPECT_EQ(t.renders("gone"), 0);
  for (int i = 0; i < 40; i += 2) EXPECT_EQ(t.renders("gone" + std::to_string(i)), 0) << i;
}

TEST(Answers, RendersWaitingAreBoundedPerPeerAndInAll) {
  AnswerLimits limits = one_worker();
  limits.max_renders = 4;
  limits.max_renders_per_peer = 2;
  HttpLimits http;
  http.cap_loopback = true;  // loopback addresses stand in for network peers
  AnswersUnderTest t(limits, http);
  t.shut_gate();
  struct Ask {
    const char* from;
    const char* target;
    bool refused;
  } asks[] = {
      {"127.0.0.2", "/a/10", false},  // running, held at the gate
      {"127.0.0.2", "/b/10", false},
      {"127.0.0.2", "/c/10", true},  // a third for this peer
      {"127.0.0.2", "/b/10", false},  // joins the render of b
      {"127.0.0.3", "/d/10", false},
      {"127.0.0.3", "/e/10", false},
      {"127.0.0.4", "/f/10", true},  // a fifth in all
  };
  std::vector<RawConn> conns;
  for (const auto& ask : asks) {
    conns.push_back(t.from(ask.from));
    ASSERT_TRUE(send_get(conns.back(), ask.target));
    if (ask.refused) {
      auto r = conns.back().read_reply(5.0);
      ASSERT_TRUE(r) << ask.target;
      EXPECT_EQ(r->status, 503) << ask.target;
      EXPECT_EQ(r->header("Retry-After"), "1");
      EXPECT_EQ(r->body, "busy, try again shortly\n");
    } else {
      EXPECT_FALSE(conns.back().readable_within(0.05)) << ask.target;
    }
    if (&ask == &asks[0]) {
      ASSERT_TRUE(RunningProgram::wait_until([&] { return t.at_gate() == 1; }, 5.0));
    }
  }
  t.open_gate();
  for (size_t i = 0; i < conns.size(); ++i) {
    if (asks[i].refused) continue;
    auto r = conns[i].read_reply();
    ASSERT_TRUE(r) << asks[i].target;
    EXPECT_EQ(r->status, 200) << asks[i].target;
  }
  EXPECT_EQ(t.renders("b"), 1);
  // With the renders done there is room again.
  auto later = testing::http_request(t.from("127.0.0.4"), "GET", "/f/10");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

TEST(Answers, BytesOfAnswersNotYetTakenStayWithinTheBudget) {
  const size_t mib = size_t{1} << 20;
  AnswerLimits limits;
  limits.max_bytes = 6 * mib;
  limits.max_bytes_per_peer = 4 * mib;
  limits.max_wait = std::chrono::milliseconds(1500);
  HttpLimits http;
  http.cap_loopback = true;
  AnswersUnderTest t(limits, http);
  const std::string big = "/" + std::to_string(4 * mib);

  // A render's bytes count once it is done, so each step waits for the
  // first bytes of the answer rather than for the render to begin.
  RawConn a = t.from("127.0.0.2");
  ASSERT_TRUE(send_get(a, "/a" + big));
  ASSERT_TRUE(a.readable_within(5.0));
  // The same peer is at its share: its next render waits, while another
  // peer's goes ahead.
  RawConn b = t.from("127.0.0.2");
  ASSERT_TRUE(send_get(b, "/b" + big));
  RawConn c = t.from("127.0.0.3");
  ASSERT_TRUE(send_get(c, "/c" + big));
  ASSERT_TRUE(c.readable_within(5.0));
  EXPECT_FALSE(b.readable_within(0.2));
  EXPECT_EQ(t.renders("b"), 0);
  // Now both bounds are reached: a third peer's large answer waits too.
  RawConn d = t.from("127.0.0.4");
  ASSERT_TRUE(send_get(d, "/d/" + std::to_string(limits.small_bytes + 1)));
  EXPECT_FALSE(d.readable_within(0.2));
  EXPECT_EQ(t.renders("d"), 0);

  // Once the first client takes its answer, its bytes are free again and
  // the waiting renders run: first the one of that peer, then, once its
  // answer is taken as well, the other.
  auto ra = a.read_reply();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->body.size(), 4 * mib);
  a.reset();
  auto rb = b.read_reply(5.0);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->status, 200);
  EXPECT_EQ(rb->body.size(), 4 * mib);
  b.reset();
  auto rd = d.read_reply(5.0);
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->body.substr(0, 4), "d 1 ");

  // With nobody taking anything, a render gives up after the wait.
  RawConn f = t.from("127.0.0.6");
  ASSERT_TRUE(send_get(f, "/f" + big));
  ASSERT_TRUE(f.readable_within(5.0));
  RawConn e = t.from("127.0.0.5");
  ASSERT_TRUE(send_get(e, "/e/" + std::to_string(limits.small_bytes + 1)));
  auto re = e.read_reply(5.0);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->status, 503);
  EXPECT_EQ(t.renders("e"), 0);
}

// Answers up to 5 MiB count as small here, so that both kinds are larger
// than what the kernel's buffers take off a client that reads nothing.
TEST(Answers, LargeAndSmallAnswersWaitOnlyForRoomOfTheirOwnKind) {
  const size_t mib = size_t{1} << 20;
  AnswerLimits limits;
  limits.small_bytes = 5 * mib;
  limits.max_bytes = 6 * mib;
  limits.max_bytes_per_peer = 6 * mib;
  limits.max_small_bytes = 6 * mib;
  limits.max_small_bytes_per_peer = 4 * mib;
  HttpLimits http;
  http.cap_loopback = true;
  AnswersUnderTest t(limits, http);
  const std::string large = "/" + std::to_string(6 * mib);
  const std::string small = "/" + std::to_string(4 * mib);

  RawConn l1 = t.from("127.0.0.2");
  ASSERT_TRUE(send_get(l1, "/l1" + large));
  ASSERT_TRUE(l1.readable_within(5.0));
  // The large budget is spent: another peer's large answer waits, its
  // small one does not.
  RawConn l2 = t.from("127.0.0.3");
  ASSERT_TRUE(send_get(l2, "/l2" + large));
  RawConn s1 = t.from("127.0.0.3");
  ASSERT_TRUE(send_get(s1, "/s1" + small));
  ASSERT_TRUE(s1.readable_within(5.0));
  EXPECT_FALSE(l2.readable_within(0.2));
  // That peer's small share is spent now, the small budget in all not yet.
  RawConn s2 = t.from("127.0.0.3");
  ASSERT_TRUE(send_get(s2, "/s2" + small));
  RawConn s3 = t.from("127.0.0.4");
  ASSERT_TRUE(send_get(s3, "/s3" + small));
  ASSERT_TRUE(s3.readable_within(5.0));
  EXPECT_FALSE(s2.readable_within(0.2));
  // And now it is: a fourth peer's small answer waits as well.
  RawConn s4 = t.from("127.0.0.5");
  ASSERT_TRUE(send_get(s4, "/s4/100"));
  EXPECT_FALSE(s4.readable_within(0.2));
  EXPECT_EQ(t.renders("l2") + t.renders("s2") + t.renders("s4"), 0);

  // Each kind's room comes back with its own answers taken.
  ASSERT_TRUE(s1.read_reply());
  s1.reset();
  auto r2 = s2.read_reply(5.0);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body.substr(0, 5), "s2 1 ");
  EXPECT_FALSE(l2.readable_within(0.2));
  ASSERT_TRUE(l1.read_reply());
  l1.reset();
  auto rl = l2.read_reply(5.0);
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->body.size(), 6 * mib);
  ASSERT_TRUE(s3.read_reply());
  auto r4 = s4.read_reply(5.0);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "s4 1 " + std::string(95, '.'));
}

// A render counts by what it expects from its start, so that renders at
// once cannot together take more than the budget (memory that runs short
// then serves them one after another, not all of them half).
TEST(Answers, RendersUnderWayCountInTheBudget) {
  const size_t mib = size_t{1} << 20;
  AnswerLimits limits;
  limits.max_bytes = 6 * mib;
  HttpLimits http;
  http.cap_loopback = true;
  AnswersUnderTest t(limits, http);
  t.shut_gate();
  RawConn a = t.from("127.0.0.2");
  ASSERT_TRUE(send_get(a, "/a/" + std::to_string(6 * mib)));
  ASSERT_TRUE(RunningProgram::wait_until([&] { return t.at_gate() == 1; }, 5.0));
  RawConn b = t.from("127.0.0.3");
  ASSERT_TRUE(send_get(b, "/b/" + std::to_string(limits.small_bytes + 1)));
  ASSERT_TRUE(RunningProgram::wait_until([&] { return t.served() == 2; }, 5.0));
  RawConn c = t.from("127.0.0.4");
  ASSERT_TRUE(send_get(c, "/c/100"));
  // The large one waits though a worker is free; the small one after it
  // is rendered beside the first.
  ASSERT_TRUE(RunningProgram::wait_until([&] { return t.at_gate() == 2; }, 5.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(t.renders("c"), 1);
  EXPECT_EQ(t.renders("b"), 0);
  t.open_gate();
  ASSERT_TRUE(c.read_reply());
  ASSERT_TRUE(a.read_reply());
  auto rb = b.read_reply(5.0);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->status, 200);
}

TEST(Answers, WaitingForABusyWorkerEndsWith503AfterTheWait) {
  AnswerLimits limits = one_worker();
  limits.max_wait = std::chrono::milliseconds(800);
  AnswersUnderTest t(limits);
  t.shut_gate();
  RawConn first = t.connect();
  ASSERT_TRUE(send_get(first, "/first/10"));
  ASSERT_TRUE(RunningProgram::wait_until([&] { return t.at_gate() == 1; }, 5.0));
  // The only worker stays busy; the wait ends all the same.
  RawConn second = t.connect();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_get(second, "/second/10"));
  auto r = second.read_reply(5.0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Retry-After"), "1");
  EXPECT_GE(took, 0.7);
  EXPECT_EQ(t.renders("second"), 0);
  t.open_gate();
  ASSERT_TRUE(first.read_reply());
}

TEST(Answers, WorkersTakeEachPeersRendersInTurn) {
  HttpLimits http;
  http.cap_loopback = true;
  AnswersUnderTest t(one_worker(), http);
  t.shut_gate();
  std::vector<RawConn> conns;
  // One at a time, so that they arrive in this order.
  auto ask = [&](const char* from, const std::string& target) {
    const int before = t.served();
    conns.push_back(t.from(from));
    ASSERT_TRUE(send_get(conns.back(), target));
    ASSERT_TRUE(RunningProgram::wait_until([&] { return t.served() > before; }, 5.0));
  };
  ask("127.0.0.2", "/a0/10");
  ASSERT_TRUE(RunningProgram::wait_until([&] { return t.at_gate() == 1; }, 5.0));
  for (int i = 1; i <= 9; ++i) ask("127.0.0.2", "/a" + std::to_string(i) + "/10");
  ask("127.0.0.3", "/b0/10");
  ask("127.0.0.2", "/a10/10");
  ask("127.0.0.3", "/b1/10");
  t.open_gate();
  for (auto& c : conns) ASSERT_TRUE(c.read_reply());
  const std::vector<std::string> want = {"a0", "b0", "a1", "b1", "a2", "a3", "a4",
                                         "a5", "a6", "a7", "a8", "a9", "a10"};
  EXPECT_EQ(t.order(), want);
}

TEST(Answers, ARenderOutOfMemoryGets503AndAnEventAndLosesNothing) {
  AnswerLimits limits = one_worker();
  limits.max_renders = 1;
  AnswersUnderTest t(limits);
  for (const char* target : {"/nomem/0", "/badalloc/0", "/nomem/0"}) {
    auto r = testing::http_request(t.connect(), "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 503) << target;
    EXPECT_EQ(r->header("Retry-After"), "1");
    EXPECT_EQ(r->body, "busy, try again shortly\n");
  }
  // The one render allowed at a time is free again after each.
  auto next = testing::http_request(t.connect(), "GET", "/next/10");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "next 1 ...");
  EXPECT_EQ(t.reported(), (std::vector<std::string>{"test answer failed: out of memory",
                                                    "rendering an answer failed: out of memory",
                                                    "test answer failed: out of memory"}));
}

TEST(Answers, WhatEscapesARenderIsReportedAndTheWorkerGoesOn) {
  AnswersUnderTest t(one_worker());
  auto r = testing::http_request(t.connect(), "GET", "/throw/0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto next = testing::http_request(t.connect(), "GET", "/next/10");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "next 1 ...");
  EXPECT_EQ(t.reported(), std::vector<std::string>{"rendering an answer failed: no answer"});
}

}  // namespace
}  // namespace corvane
