#include "http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "testutil.h"

namespace corvane {
namespace {

using testing::HttpReply;
using testing::RawConn;

// A server on an ephemeral loopback port, run on its own thread and stopped
// when the fixture goes away.
class TestServer {
 public:
  explicit TestServer(HttpHandler handler, HttpLimits limits = {}, HttpReport report = {},
                      const std::string& host = "127.0.0.1") {
    auto l = http_listen_tcp(host, 0);
    EXPECT_TRUE(l.has_value()) << l.error();
    server_ = std::make_unique<HttpServer>(std::move(*l), std::move(handler), std::move(limits), std::move(report));
    port_ = server_->local_port();
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  RawConn connect() const { return RawConn::tcp(port_); }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

const HttpHeader kTextPlain[] = {{"Content-Type", "text/plain"}};

// Echoes method, target and version; "/size/N" answers N bytes of 'x'.
void echo_handler(HttpRequest req) {
  std::string target(req.target());
  if (target.rfind("/size/", 0) == 0) {
    req.reply(200, kTextPlain, std::string(std::stoul(target.substr(6)), 'x'));
    return;
  }
  req.reply(200, kTextPlain, std::string(req.method()) + " " + target + " " + std::to_string(req.version()));
}

TEST(HttpServer, RepliesWithGivenHeadersFirstThenServerDateAndLength) {
  const HttpHeader headers[] = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"},
                                {"X-Extra", "1"}};
  TestServer srv([&](HttpRequest req) { req.reply(201, headers, std::string("{}")); });
  auto r = testing::http_request(srv.connect(), "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 201 Created");
  auto names = r->header_names();
  std::vector<std::string> want = {"Content-Type", "Cache-Control", "X-Extra", "Server", "Date", "Content-Length",
                                   "Connection"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(r->header("Server"), "corvane");
  EXPECT_EQ(r->header("Content-Length"), "2");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, "{}");
}

TEST(HttpServer, KeepsMethodTokenAndTargetRawAndServesKeepAlive) {
  TestServer srv(echo_handler);
  RawConn c = srv.connect();
  ASSERT_TRUE(c.send("BREW /a%20b/../C?x=%41&y HTTP/1.1\r\nHost: t\r\n\r\n"
                     "GET //x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c.read_reply();
  auto b = c.read_reply();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "BREW /a%20b/../C?x=%41&y 11");
  EXPECT_FALSE(a->header("Connection"));
  EXPECT_EQ(b->body, "GET //x 11");
  // Still open for a third request.
  ASSERT_TRUE(c.send("GET /3 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto d = c.read_reply();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "GET /3 11");
}

TEST(HttpServer, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer srv(echo_handler);
  {
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send("GET /a HTTP/1.0\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, "GET /a 10");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    ASSERT_TRUE(c.send("GET /c HTTP/1.0\r\n\r\n"));
    r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /c 10");
  }
}

// Every body is whole before it is sent, so every reply tells its length,
// large or small, to both versions, and a kept-alive connection carries
// the next request after a large reply.
TEST(HttpServer, EveryBodyGoesOutWithItsLength) {
  TestServer srv(echo_handler);
  struct Case {
    const char* version;
    size_t size;
  } cases[] = {{"1.1", 0}, {"1.1", 32767}, {"1.1", 32768}, {"1.1", 200000}, {"1.0", 200000}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.version) + " " + std::to_string(tc.size));
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send("GET /size/" + std::to_string(tc.size) + " HTTP/" + tc.version + "\r\nHost: t\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->chunked);
    EXPECT_EQ(r->header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(tc.size));
    EXPECT_EQ(r->body, std::string(tc.size, 'x'));
  }
  RawConn kept = srv.connect();
  ASSERT_TRUE(kept.send("GET /size/200000 HTTP/1.1\r\nHost: t\r\n\r\nGET /size/3 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto large = kept.read_reply();
  auto next = kept.read_reply();
  ASSERT_TRUE(large && next);
  EXPECT_EQ(large->body.size(), 200000u);
  EXPECT_EQ(next->body, "xxx");
}

TEST(HttpServer, HeadReplyHasFramingButNoBody) {
  TestServer srv(echo_handler);
  RawConn c = srv.connect();
  ASSERT_TRUE(c.send("HEAD /size/10 HTTP/1.1\r\nHost: t\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.read_reply(10, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "10");
  // The next bytes on the connection are the second reply, not a body.
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next 11");
}

TEST(HttpServer, RefusesWhatItCannotAcceptWithoutCallingTheHandler) {
  std::atomic<int> calls{0};
  TestServer srv([&](HttpRequest req) {
    ++calls;
    echo_handler(std::move(req));
  });
  struct Case {
    const char* request;
    int status;
    const char* body;
  } cases[] = {
      {"garbage\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, ""},
      {"GET / HTTP/1.x\r\n\r\n", 400, ""},
      {"GET / HTTP/2.0\r\n\r\n", 505, "This server only supports HTTP versions 1.0 and 1.1"},
      {"GET / HTTP/1.2\r\nHost: t\r\n\r\n", 505, "This server only supports HTTP versions 1.0 and 1.1"},
      {"GET / HTTP/0.9\r\n\r\n", 505, "This server only supports HTTP versions 1.0 and 1.1"},
      {"POST / HTTP/1.1\r\nExpect: something-else\r\nContent-Length: 3\r\n\r\nabc", 417, ""},
      {"GET / HTTP/1.1\r\nExpect: 100-continue\r\nExpect: x\r\n\r\n", 417, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_TRUE(r->header("Date"));
    if (*tc.body) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain");
    }
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.wait_closed());
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, OversizedHeadIsRefused) {
  HttpLimits limits;
  limits.max_head_bytes = 1024;
  TestServer srv(echo_handler, limits);
  RawConn c = srv.connect();
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST(HttpServer, SlowHeadGets408ButAnIdleKeptConnectionJustCloses) {
  HttpLimits limits;
  limits.head_timeout = std::chrono::milliseconds(300);
  TestServer srv(echo_handler, limits);
  {
    RawConn c = srv.connect();  // connects and says nothing
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(c.wait_closed());
  }
  {
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHo"));  // half a head
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
  }
  {
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.read_reply());
    EXPECT_TRUE(c.wait_closed(5.0));
  }
}

TEST(HttpServer, HandlerThatDoesNotReplyGetsEmpty500) {
  std::mutex mu;
  std::vector<std::string> reported;
  TestServer srv(
      [](HttpRequest req) {
        if (req.target() == "/throw") throw std::runtime_error("boom");
      },
      {},
      [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mu);
        reported.push_back(what);
      });
  for (const char* target : {"/drop", "/throw", "/drop"}) {
    auto r = testing::http_request(srv.connect(), "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Content-Length"), "0");
  }
  // What escaped is told, once (right after the 500 went out), and the
  // loop serves on.
  auto told = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return reported;
  };
  EXPECT_TRUE(testing::RunningProgram::wait_until([&] { return !told().empty(); }, 5.0));
  EXPECT_EQ(told(), std::vector<std::string>{"HTTP handler failed: boom"});
}

TEST(HttpServer, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  TestServer srv([](HttpRequest req) {
    req.reply(200, kTextPlain, std::string(req.header("X-Token").value_or("<none>")));
  });
  auto r = testing::http_request(srv.connect(), "GET", "/", "x-TOKEN: first\r\nX-Token: second\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "first");
  r = testing::http_request(srv.connect(), "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<none>");
}

// Reads a body of at most 8 bytes when the target is "/read", replies
// without touching it otherwise.
void body_handler(HttpRequest req) {
  if (req.target() != "/read") {
    req.reply(401, kTextPlain, std::string("no"));
    return;
  }
  std::move(req).read_body(8, [](HttpRequest req, std::expected<std::string, std::string> body) {
    if (!body) {
      req.reply(400, kTextPlain, std::string("bad body"));
      return;
    }
    req.reply(200, kTextPlain, "got:" + *body);
  });
}

TEST(HttpServer, BodyIsReadOnlyOnRequestAndWithinTheLimit) {
  TestServer srv(body_handler);
  struct Case {
    const char* request;
    int status;
    const char* body;
  } cases[] = {
      {"POST /read HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678", 200, "got:12345678"},
      {"POST /read HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", 400, "bad body"},
      {"POST /read HTTP/1.1\r\n\r\n", 200, "got:"},
      {"POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n", 200,
       "got:abcdefgh"},
      {"POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n4\r\nfghi\r\n0\r\n\r\n", 400,
       "bad body"},
      {"POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "bad body"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.status == 200) {
      EXPECT_FALSE(r->header("Connection"));  // body consumed: the connection stays usable
    } else {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(c.wait_closed());
    }
  }
}

TEST(HttpServer, UnreadBodyClosesTheConnectionWithoutLosingTheReply) {
  TestServer srv(body_handler);
  RawConn c = srv.connect();
  // A body big enough to still be in flight when the reply goes out; its
  // bytes must not be taken for a second request.
  std::string body(256 * 1024, 'G');
  ASSERT_TRUE(c.send("POST /other HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  std::thread sender([&] { c.send(body); });
  auto r = c.read_reply();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.wait_closed());
}

TEST(HttpServer, InterimContinueOnlyWhenTheHandlerReads) {
  TestServer srv(body_handler);
  {
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send("POST /read HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    auto interim = c.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
    ASSERT_TRUE(c.send("abc"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got:abc");
  }
  {
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send("POST /other HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);  // the final reply, with no interim one before it
    EXPECT_EQ(r->header("Connection"), "close");
  }
}

// A connection whose request is held by the handler until the test lets
// it go: a reply in flight.
class HeldRequests {
 public:
  HttpHandler handler() {
    return [this](HttpRequest req) {
      if (req.target() != "/hold") {
        echo_handler(std::move(req));
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(std::move(req));
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
  }
  void release_all() {
    std::vector<HttpRequest> now;
    {
      std::lock_guard<std::mutex> lock(mu_);
      now.swap(held_);
    }
    for (auto& r : now) r.reply(200, kTextPlain, std::string("released"));
  }

 private:
  std::mutex mu_;
  std::vector<HttpRequest> held_;
};

// A server holding at most `max_connections`, with the held requests of
// "/hold" answered before it stops (which waits for them).
struct CappedServer {
  explicit CappedServer(size_t max_connections) : srv(held.handler(), limits_of(max_connections)) {}
  ~CappedServer() { held.release_all(); }
  static HttpLimits limits_of(size_t max_connections) {
    HttpLimits limits;
    limits.max_connections = max_connections;
    // One loop, so the server sees the connections fall idle in the order
    // their replies went out: with several, a starved loop could list one
    // late and make "idle longest" a matter of scheduling.
    limits.io_threads = 1;
    return limits;
  }
  RawConn connect() const { return srv.connect(); }

  HeldRequests held;
  TestServer srv;
};

bool served_on(RawConn& c, const std::string& target, double timeout_s = 5.0) {
  if (!c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
  auto r = c.read_reply(timeout_s);
  return r && r->body == "GET " + target + " 11";
}

TEST(HttpServer, AtTheCapTheLongestIdleKeptConnectionMakesRoom) {
  CappedServer srv(4);
  RawConn oldest = srv.connect();
  ASSERT_TRUE(served_on(oldest, "/1"));
  RawConn busy = srv.connect();
  ASSERT_TRUE(busy.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawConn half = srv.connect();
  ASSERT_TRUE(served_on(half, "/2"));
  ASSERT_TRUE(half.send("GET /half-a-he"));  // the next request has begun
  RawConn newer = srv.connect();
  ASSERT_TRUE(served_on(newer, "/3"));

  // Full: a newcomer is served at once, and only the connection that has
  // waited longest between two requests is closed for it.
  RawConn fresh = srv.connect();
  ASSERT_TRUE(served_on(fresh, "/4", 2.0));
  EXPECT_TRUE(oldest.wait_closed(2.0));
  EXPECT_TRUE(newer.quiet());
  EXPECT_TRUE(busy.quiet());
  EXPECT_TRUE(half.quiet());

  // The next newcomer takes the place of the next idle one, never that of
  // a connection with a request under way.
  RawConn another = srv.connect();
  ASSERT_TRUE(served_on(another, "/5", 2.0));
  EXPECT_TRUE(newer.wait_closed(2.0)) << "still open: fresh " << fresh.quiet() << ", half " << half.quiet() << ", busy " << busy.quiet();
  ASSERT_TRUE(half.send("ader HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = half.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /half-a-header 11");
  srv.held.release_all();
  r = busy.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
}

TEST(HttpServer, WithNoConnectionIdleNewcomersWaitToBeAccepted) {
  CappedServer srv(2);
  RawConn silent = srv.connect();  // connected, never says a word
  RawConn busy = srv.connect();
  ASSERT_TRUE(busy.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Accepted in the order they came, so both are in once the request is.
  ASSERT_TRUE(testing::RunningProgram::wait_until([&] { return srv.held.size() == 1; }, 5.0));
  RawConn waiting = srv.connect();
  ASSERT_TRUE(waiting.send("GET /w HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(waiting.readable_within(0.5));
  EXPECT_TRUE(silent.quiet());
  // Once the held reply is out, that connection is idle between requests
  // and goes for the one waiting.
  srv.held.release_all();
  auto r = busy.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  r = waiting.read_reply(5.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /w 11");
  EXPECT_TRUE(busy.wait_closed(2.0));
  EXPECT_TRUE(silent.quiet());
}

TEST(HttpServer, TransferEncodingThatDoesNotEndInChunkedIs400AndCloses) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer srv([&](HttpRequest req) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.emplace_back(req.target());
    }
    std::string line = std::string(req.method()) + " " + std::string(req.target());
    std::move(req).read_body(64, [line](HttpRequest req, std::expected<std::string, std::string> body) {
      req.reply(200, kTextPlain, line + " " + body.value_or("<bad body>"));
    });
  });
  // Each request is followed by bytes that would be a second request if the
  // first one's body were taken as empty or as Content-Length long.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string head_fields;
    std::string body;
  } refused[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", "4\r\nabcd\r\n0\r\n\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n", ""},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", "4\r\nabcd\r\n0\r\n\r\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", ""},
      {"empty", "Transfer-Encoding: \r\n", ""},
      {"gzip with length", "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n", "abcd"},
      {"length then gzip", "Content-Length: 4\r\nTransfer-Encoding: gzip\r\n", "abcd"},
      {"chunked line then gzip line", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       "4\r\nabcd\r\n0\r\n\r\n"},
      {"HTTP/1.0 gzip", "Transfer-Encoding: gzip\r\n", ""},
      // HTTP/1.0 has no chunked framing at all.
      {"HTTP/1.0 chunked", "Transfer-Encoding: chunked\r\n", "4\r\nabcd\r\n0\r\n\r\n"},
      {"HTTP/1.0 chunked with keep-alive", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
       "4\r\nabcd\r\n0\r\n\r\n"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    RawConn c = srv.connect();
    const char* version = std::string_view(tc.name).starts_with("HTTP/1.0") ? "1.0" : "1.1";
    ASSERT_TRUE(c.send(std::string("POST /first HTTP/") + version + "\r\nHost: t\r\n" + tc.head_fields + "\r\n" +
                       tc.body + smuggled));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.wait_closed());  // and nothing more: the smuggled request got no reply
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(seen.empty()) << seen.size() << " requests reached the handler, the first " << seen.front();
  }

  // A coding list that ends in chunked is framed by it; the next request on
  // the connection is then a request of its own.
  struct Served {
    const char* coding;
  } served[] = {{"chunked"}, {"Chunked"}, {"gzip, chunked"}};
  for (const auto& tc : served) {
    SCOPED_TRACE(tc.coding);
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send(std::string("POST /first HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") + tc.coding +
                       "\r\n\r\n4\r\nabcd\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto first = c.read_reply();
    auto next = c.read_reply();
    ASSERT_TRUE(first && next);
    EXPECT_EQ(first->body, "POST /first abcd");
    EXPECT_EQ(next->body, "GET /next ");
  }
}

TEST(HttpServer, IdleAndSlowConnectionsDoNotHoldUpAFreshClient) {
  HttpLimits limits;
  limits.io_threads = 1;  // one loop: anything that blocked it would show
  TestServer srv(echo_handler, limits);
  // Many peers, each within its share, like a crowd of clients that connect
  // and then stall.
  std::vector<RawConn> idle;
  std::vector<RawConn> slow;
  for (int i = 0; i < 300; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i / 50);
    idle.push_back(RawConn::tcp_from(srv.port(), from.c_str()));
    ASSERT_TRUE(idle.back().ok()) << i;
  }
  for (int i = 0; i < 30; ++i) {
    slow.push_back(RawConn::tcp_from(srv.port(), "127.0.2.1"));
    ASSERT_TRUE(slow.back().send("GET / HTTP/1.1\r\n"));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int n = 0; !done; ++n) {
      for (auto& c : slow) c.send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<double> took;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = testing::http_request(srv.connect(), "GET", "/fresh");
    took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /fresh 11");
  }
  done = true;
  trickle.join();
  std::sort(took.begin(), took.end());
  // A loop held by a stalled client would hold the fresh one for the 10 s
  // of the head's limit; the bounds leave an emulator on a loaded machine
  // its room below that.
  EXPECT_LT(took[took.size() / 2], 1.0);
  EXPECT_LT(took.back(), 5.0);
  // The stalled connections are still held, not dropped to make room.
  for (auto& c : idle) EXPECT_TRUE(c.quiet());
  for (auto& c : slow) EXPECT_TRUE(c.quiet());
}

TEST(HttpServer, OnePeerAddressHoldsAtMostItsShare) {
  HttpLimits limits;
  limits.max_per_peer = 3;
  // Loopback addresses stand in for the peers of a network here.
  limits.cap_loopback = true;
  TestServer srv(echo_handler, limits);
  auto served = [&](RawConn& c) {
    if (!c.send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
    auto r = c.read_reply(5.0);
    return r && r->body == "GET /p 11";
  };
  std::vector<RawConn> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(RawConn::tcp_from(srv.port(), "127.0.0.1"));
    ASSERT_TRUE(served(held.back())) << i;  // kept alive afterwards
  }
  // The fourth from the same address is closed unanswered, at once.
  RawConn extra = RawConn::tcp_from(srv.port(), "127.0.0.1");
  extra.send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(extra.wait_closed(5.0));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
  EXPECT_EQ(extra.buffered(), "");

  RawConn other = RawConn::tcp_from(srv.port(), "127.0.0.2");
  EXPECT_TRUE(served(other));

  // A share comes back when one of the peer's connections ends.
  held.pop_back();
  bool again = false;
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {
    RawConn c = RawConn::tcp_from(srv.port(), "127.0.0.1");
    again = served(c);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(again);
  for (auto& c : held) EXPECT_TRUE(served(c));
}

TEST(HttpServer, LoopbackPeersShareOnlyTheTotalByDefault) {
  HttpLimits limits;
  limits.max_per_peer = 2;
  TestServer srv(echo_handler, limits);
  std::vector<RawConn> local;
  for (int i = 0; i < 5; ++i) {
    local.push_back(RawConn::tcp_from(srv.port(), "127.0.0.1"));
    ASSERT_TRUE(local.back().send("GET /l HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = local.back().read_reply(5.0);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "GET /l 11");
  }
}

TEST(HttpServer, PeersOfAUnixSocketShareOnlyTheTotal) {
  testing::TempDir dir;
  const std::string path = dir.file("s.sock");
  auto l = http_listen_unix(path);
  ASSERT_TRUE(l.has_value()) << l.error();
  HttpLimits limits;
  limits.max_per_peer = 1;
  HttpServer server(std::move(*l), echo_handler, limits);
  std::thread t([&] { (void)server.run(); });
  RawConn a = RawConn::unix_socket(path);
  RawConn b = RawConn::unix_socket(path);
  ASSERT_TRUE(a.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n") && b.send("GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto ra = a.read_reply(5.0);
  auto rb = b.read_reply(5.0);
  server.stop();
  t.join();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->body, "GET /a 11");
  EXPECT_EQ(rb->body, "GET /b 11");
}

// "/fast" answers at once; "/worker" is answered from a thread of the
// handler's own once the test lets it go; "/later" answers after a timer;
// "/drop" is dropped by that thread without a reply.
TEST(HttpServer, HandedOffRequestsLeaveTheLoopFree) {
  HttpLimits limits;
  limits.io_threads = 1;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<std::thread::id> loop_thread{};
  std::atomic<std::thread::id> worker_thread{};
  std::vector<std::thread> handed;
  TestServer srv(
      [&](HttpRequest req) {
        loop_thread = std::this_thread::get_id();
        const std::string target(req.target());
        if (target == "/worker") {
          handed.emplace_back([&, req = std::move(req)]() mutable {
            worker_thread = std::this_thread::get_id();
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return release; });
            req.reply(200, kTextPlain, std::string("from the worker"));
          });
        } else if (target == "/later") {
          std::move(req).resume_after(std::chrono::milliseconds(2000), [](HttpRequest req) {
            req.reply(200, kTextPlain, std::string("later"));
          });
        } else if (target == "/drop") {
          handed.emplace_back([req = std::move(req)]() mutable { HttpRequest dropped(std::move(req)); });
        } else {
          req.reply(200, kTextPlain, std::string("fast"));
        }
      },
      limits);

  RawConn worker = srv.connect();
  ASSERT_TRUE(worker.send("GET /worker HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawConn later = srv.connect();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(later.send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (int i = 0; i < 5; ++i) {
    auto r = testing::http_request(srv.connect(), "GET", "/fast");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }
  // Answered while the timer still waits: told by order, with a wait long
  // enough for a slow machine's five requests.
  EXPECT_TRUE(later.quiet());
  auto r = later.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "later");
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.99);
  EXPECT_FALSE(worker.readable_within(0.05));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  r = worker.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "from the worker");
  EXPECT_NE(worker_thread.load(), loop_thread.load());

  auto dropped = testing::http_request(srv.connect(), "GET", "/drop");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 500);
  EXPECT_EQ(dropped->body, "");
  for (auto& t : handed) t.join();
}

// A client with a small receive window that has asked for `size` bytes
// of 'x' (echo_handler), more than the kernel's buffers take in at once.
RawConn ask_with_small_window(int port, size_t size) {
  RawConn c = RawConn::tcp_with_window(port, 65536);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c.send("GET /size/" + std::to_string(size) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  return c;
}

// Reads until the connection ends, pausing after each read, and closes it;
// the bytes read.
size_t read_to_end(int fd, std::chrono::milliseconds pause) {
  size_t got = 0;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    std::this_thread::sleep_for(pause);
  }
  ::close(fd);
  return got;
}

TEST(HttpServer, WriteLimitCountsFromTheLastByteTaken) {
  HttpLimits limits;
  limits.write_timeout = std::chrono::milliseconds(200);
  TestServer srv(echo_handler, limits);
  // Read in small steps that never pause for long but take several times
  // the limit in all.
  const size_t size = 8u << 20;
  RawConn slow = ask_with_small_window(srv.port(), size);
  const auto t0 = std::chrono::steady_clock::now();
  const size_t got = read_to_end(slow.fd(), std::chrono::milliseconds(5));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(took, 0.4) << "the reader was not slow enough to show the limit";
  EXPECT_GT(got, size);  // the head, the chunks and the last chunk
  EXPECT_GE(got, size + 5);

  // A client that takes nothing at all for longer than the limit is cut
  // (given ten times the limit, so that a busy machine gets to the cut).
  RawConn stalled = ask_with_small_window(srv.port(), size);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_LT(read_to_end(stalled.fd(), std::chrono::milliseconds(0)), size);
}

// What the kernel's buffers take at the start of a reply is progress at
// that moment: a client that takes nothing after it is cut one limit later,
// not two.
TEST(HttpServer, AClientThatStopsTakingIsCutOneLimitAfterItsLastByte) {
  HttpLimits limits;
  limits.write_timeout = std::chrono::milliseconds(2000);
  TestServer srv(echo_handler, limits);
  const size_t size = 8u << 20;
  RawConn c = ask_with_small_window(srv.port(), size);
  // Past one limit and well before two: reading now no longer saves the
  // reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  EXPECT_LT(read_to_end(c.fd(), std::chrono::milliseconds(0)), size);
}

TEST(HttpPeerKey, Ipv4AddressesAndIpv6SlashSixtyFour) {
  auto v4 = [](const char* text) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a->sin_addr);
    return ss;
  };
  auto v6 = [](const char* text) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &a->sin6_addr);
    return ss;
  };
  auto key = [](const sockaddr_storage& ss, bool cap_loopback = false) { return http_peer_key(ss, cap_loopback); };
  sockaddr_storage unix_peer{};
  unix_peer.ss_family = AF_UNIX;

  // One host's addresses of one /64 are one peer; the next /64 is another.
  EXPECT_EQ(key(v6("2001:db8:1:2::1")), key(v6("2001:db8:1:2:ffff:ffff:ffff:fffe")));
  EXPECT_EQ(key(v6("fd00::2")), key(v6("fd00::a:b:c:d")));
  EXPECT_NE(key(v6("2001:db8:1:2::1")), key(v6("2001:db8:1:3::1")));
  EXPECT_FALSE(key(v6("2001:db8:1:2::1")).empty());
  // IPv4 addresses stay apart, also as IPv4-mapped addresses, and match
  // their plain IPv4 selves.
  EXPECT_NE(key(v4("192.0.2.1")), key(v4("192.0.2.2")));
  EXPECT_EQ(key(v6("::ffff:192.0.2.1")), key(v4("192.0.2.1")));
  EXPECT_NE(key(v6("::ffff:192.0.2.1")), key(v6("::ffff:192.0.2.2")));
  // Loopback and Unix peers count only toward the total, unless loopback
  // is capped too.
  EXPECT_EQ(key(v4("127.0.0.1")), "");
  EXPECT_EQ(key(v4("127.1.2.3")), "");
  EXPECT_EQ(key(v6("::1")), "");
  EXPECT_EQ(key(v6("::ffff:127.0.0.1")), "");
  EXPECT_EQ(key(unix_peer), "");
  EXPECT_NE(key(v4("127.0.0.2"), true), key(v4("127.0.0.3"), true));
  EXPECT_EQ(key(v6("::ffff:127.0.0.2"), true), key(v4("127.0.0.2"), true));
  EXPECT_FALSE(key(v6("::1"), true).empty());
}

TEST(HttpServer, DualStackListenerCountsIpv4PeersByAddress) {
  auto probe = http_listen_tcp("::", 0);
  if (!probe) GTEST_SKIP() << "no IPv6: " << probe.error();
  probe = HttpListener();
  HttpLimits limits;
  limits.max_per_peer = 2;
  limits.cap_loopback = true;
  TestServer srv(echo_handler, limits, {}, "::");
  std::vector<RawConn> held;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    held.push_back(RawConn::tcp_from(srv.port(), from));
    ASSERT_TRUE(served_on(held.back(), "/in")) << from;
  }
  RawConn third = RawConn::tcp_from(srv.port(), "127.0.0.2");
  third.send("GET /out HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(third.wait_closed(5.0));
  EXPECT_EQ(third.buffered(), "");
}

TEST(HttpListen, UnixSocketSomeoneListensOnIsLeftAlone) {
  testing::TempDir dir;
  const std::string path = dir.file("live.sock");
  auto first = http_listen_unix(path);
  ASSERT_TRUE(first.has_value()) << first.error();
  HttpServer server(std::move(*first), echo_handler);
  std::thread t([&] { (void)server.run(); });

  auto second = http_listen_unix(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");
  // The first listener is still the one at the path.
  auto r = testing::http_request(RawConn::unix_socket(path), "GET", "/still-here");
  server.stop();
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /still-here 11");
}

TEST(HttpListen, UnixSocketReplacesAStaleSocketButNothingElse) {
  testing::TempDir dir;
  const std::string stale = dir.file("stale.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // leaves the socket file behind, like a crashed daemon
  }
  auto l = http_listen_unix(stale);
  ASSERT_TRUE(l.has_value()) << l.error();
  HttpServer server(std::move(*l), echo_handler);
  std::thread t([&] { (void)server.run(); });
  auto r = testing::http_request(RawConn::unix_socket(stale), "GET", "/over-unix");
  server.stop();
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /over-unix 11");

  const std::string regular = dir.write("plain", "keep me");
  auto bad = http_listen_unix(regular);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Address already in use (os error 98)");
  EXPECT_EQ(testing::read_file(regular), "keep me");

  auto missing = http_listen_unix(dir.file("no/such/dir/s.sock"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(HttpListen, TcpErrorsCarryTheSystemText) {
  auto first = http_listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value());
  auto again = http_listen_tcp("127.0.0.1", first->local_port());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Address already in use (os error 98)");

  auto unresolved = http_listen_tcp("no-such-host.invalid", 8996);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_FALSE(unresolved.error().empty());

  auto v6 = http_listen_tcp("::1", 0);
  if (v6) {
    EXPECT_NE(v6->local_port(), 0);  // hosts without IPv6 skip this
  }
}

TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

}  // namespace
}  // namespace corvane
