/*
 * Drives HttpServer over real loopback and Unix sockets and checks the bytes a client gets back.
 * Most tests start a TestServer with a small handler, open a RawConn, send request text written
 * out by hand and parse the answer with read_reply. Sending raw text lets a test pipeline
 * requests, stop halfway through a head or break the syntax. Two shared handlers make the outcome
 * visible: echo_handler returns what the server parsed, and body_handler reads a body for one
 * target only. The remaining tests cover the listeners and date formatting without the fixture.
 */
#include "http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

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
  explicit TestServer(HttpHandler handler, HttpLimits limits = {}) {
    auto l = http_listen_tcp("127.0.0.1", 0);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(l.has_value()) << l.error();
    server_ = std::make_unique<HttpServer>(std::move(*l), std::move(handler), std::move(limits));
    // Port 0 was requested, so the number clients need is known only after the bind. It is stored
    // before the thread starts, and port() and connect() read the stored copy without touching the
    // running server.
    port_ = server_->local_port();
    // Started last: the lambda reads server_ through this, so the pointer must already be set.
    thread_ = std::thread([this] { server_->run(); });
  }
  ~TestServer() {
    // stop() has to come before join(), which waits for run() to return. Without the join,
    // destroying a joinable std::thread would terminate the process.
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
  // rfind with position 0 can match only at the start, so this is a prefix test. For "/size/10",
  // substr(6) leaves "10" and the body is ten 'x' characters.
  if (target.rfind("/size/", 0) == 0) {
    req.reply(200, kTextPlain, std::string(std::stoul(target.substr(6)), 'x'));
    return;
  }
  // The version prints as two digits run together, so "GET /3 HTTP/1.1" is answered with "GET /3
  // 11".
  req.reply(200, kTextPlain, std::string(req.method()) + " " + target + " " + std::to_string(req.version()));
}

TEST(HttpServer, RepliesWithGivenHeadersFirstThenServerDateAndLength) {
  // Declared before the server because the handler captures it by reference; the server thread is
  // joined before this array goes away.
  const HttpHeader headers[] = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"},
                                {"X-Extra", "1"}};
  TestServer srv([&](HttpRequest req) { req.reply(201, headers, std::string("{}")); });
  auto r = testing::http_request(srv.connect(), "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 201 Created");
  auto names = r->header_names();
  std::vector<std::string> want = {"Content-Type", "Cache-Control", "X-Extra", "Server", "Date", "Content-Length",
                                   "Connection"};
  // Comparing the whole list pins the order and also catches a duplicated or unexpected header.
  EXPECT_EQ(names, want);
  EXPECT_EQ(r->header("Server"), "corvane");
  EXPECT_EQ(r->header("Content-Length"), "2");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, "{}");
}

TEST(HttpServer, KeepsMethodTokenAndTargetRawAndServesKeepAlive) {
  TestServer srv(echo_handler);
  RawConn c = srv.connect();
  // Both requests go out in one send, so the server must keep the bytes after the first head and
  // answer in order. The unknown method, percent escapes, dot segment and double slash must all
  // come through unnormalised.
  ASSERT_TRUE(c.send("BREW /a%20b/../C?x=%41&y HTTP/1.1\r\nHost: t\r\n\r\n"
                     "GET //x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c.read_reply();
  auto b = c.read_reply();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "BREW /a%20b/../C?x=%41&y 11");
  // HTTP/1.1 connections persist by default, so the header is absent here rather than
  // "keep-alive".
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
    // A second answer on the same socket proves that the connection was really kept, not just
    // announced as kept.
    ASSERT_TRUE(c.send("GET /c HTTP/1.0\r\n\r\n"));
    r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /c 10");
  }
}

TEST(HttpServer, ChunksLargeBodiesOnlyForHttp11) {
  TestServer srv(echo_handler);
  // The first two rows sit on either side of the threshold: one byte below kChunkedFrom is sent
  // with a length, exactly kChunkedFrom is chunked. HTTP/1.0 has no chunked coding, so even 200000
  // bytes must carry a Content-Length there.
  struct Case {
    const char* version;
    size_t size;
    bool chunked;
  } cases[] = {
      {"1.1", kChunkedFrom - 1, false},
      {"1.1", kChunkedFrom, true},
      {"1.1", 200000, true},
      {"1.0", 200000, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.version) + " " + std::to_string(tc.size));
    RawConn c = srv.connect();
    ASSERT_TRUE(c.send("GET /size/" + std::to_string(tc.size) + " HTTP/" + tc.version + "\r\nHost: t\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->chunked, tc.chunked);
    EXPECT_EQ(r->header("Content-Length").has_value(), !tc.chunked);
    EXPECT_EQ(r->body, std::string(tc.size, 'x'));
  }
}

TEST(HttpServer, HeadReplyHasFramingButNoBody) {
  TestServer srv(echo_handler);
  RawConn c = srv.connect();
  // echo_handler ignores the method and replies with ten bytes even to HEAD, so it is the server
  // that must drop the body while keeping its length.
  ASSERT_TRUE(c.send("HEAD /size/10 HTTP/1.1\r\nHost: t\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The reader has to be told this answers a HEAD; going by Content-Length: 10 it would take the
  // start of the next reply for a body.
  auto head = c.read_reply(10, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "10");
  // The next bytes on the connection are the second reply, not a body.
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next 11");
}

TEST(HttpServer, RefusesWhatItCannotAcceptWithoutCallingTheHandler) {
  // Atomic because the handler runs off the test thread, which reads the count at the end.
  std::atomic<int> calls{0};
  TestServer srv([&](HttpRequest req) {
    ++calls;
    echo_handler(std::move(req));
  });
  // A malformed version such as "1.x" is a 400, while a well-formed but unsupported one such as
  // "1.2" is a 505. Conflicting lengths are refused instead of picking one, and a second Expect
  // value is enough for a 417 even when the first is 100-continue.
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
    // Each case needs its own connection, since every refusal is expected to close it.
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
  // The X-Big value alone is 4000 bytes, well past this limit.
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
  // Short enough to keep the test quick. The same limit is met in three states: nothing sent, half
  // a head sent, and idle after a served request.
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
    // One completed exchange is what sets this case apart from the first block: the same silence
    // now ends in a plain close, not a 408.
    ASSERT_TRUE(c.read_reply());
    EXPECT_TRUE(c.wait_closed(5.0));
  }
}

TEST(HttpServer, HandlerThatDoesNotReplyGetsEmpty500) {
  // For "/drop" the request is destroyed unanswered when the lambda returns; for "/throw" it is
  // destroyed during unwinding. The client must get a complete 500 either way.
  TestServer srv([](HttpRequest req) {
    if (req.target() == "/throw") throw std::runtime_error("boom");
  });
  for (const char* target : {"/drop", "/throw"}) {
    auto r = testing::http_request(srv.connect(), "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Content-Length"), "0");
  }
}

TEST(HttpServer, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  TestServer srv([](HttpRequest req) {
    req.reply(200, kTextPlain, std::string(req.header("X-Token").value_or("<none>")));
  });
  // The two fields differ in case from each other, and the first also differs from the name looked
  // up, so "first" shows both case folding and precedence.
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
  // The outer request is given up here and handed back as the callback's own req parameter, which
  // is the one to reply on. An oversized or malformed body arrives as the error side of the
  // expected.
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
  // The limit of 8 is inclusive and counts decoded bytes: chunks of 4 + 4 pass, 5 + 4 = 9 fail.
  // With neither a length nor chunked coding the body is empty, not an error.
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
      // After a failed read the server cannot tell where the next request would start, so the
      // connection is not reused.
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
  // Sent from a second thread because a send this large may block while the server is not reading.
  // Its result is ignored, as the server may close before taking all of it.
  std::thread sender([&] { c.send(body); });
  auto r = c.read_reply();
  // Joined before the assertions: a failing ASSERT returns at once, and a joinable std::thread
  // must not be destroyed.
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
    // Only the head is sent; the three body bytes are held back until the interim reply arrives.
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
    // The announced three bytes were never read, so the connection cannot carry another request.
    EXPECT_EQ(r->header("Connection"), "close");
  }
}

TEST(HttpServer, ConnectionsBeyondTheCapWaitToBeAccepted) {
  HttpLimits limits;
  limits.max_connections = 1;
  TestServer srv(echo_handler, limits);
  RawConn a = srv.connect();
  ASSERT_TRUE(a.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(a.read_reply());  // a now holds the only slot, kept alive
  // Connecting and sending succeed even though the server has not accepted: the kernel queues the
  // connection and buffers the bytes.
  RawConn b = srv.connect();
  ASSERT_TRUE(b.send("GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(b.readable_within(0.5));
  // Closing the first client frees the slot, and the request already waiting is then served
  // without being sent again.
  a.reset();
  auto r = b.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /b 11");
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
  // A plain bind to an existing path fails with "Address already in use", so success means the
  // leftover socket was removed first.
  auto l = http_listen_unix(stale);
  ASSERT_TRUE(l.has_value()) << l.error();
  HttpServer server(std::move(*l), echo_handler);
  std::thread t([&] { server.run(); });
  auto r = testing::http_request(RawConn::unix_socket(stale), "GET", "/over-unix");
  // Stopped and joined before the assertions, so that a failing one cannot return while the thread
  // is still running.
  server.stop();
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /over-unix 11");

  const std::string regular = dir.write("plain", "keep me");
  auto bad = http_listen_unix(regular);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Address already in use (os error 98)");
  // The refusal must also leave the file intact, so its contents are checked as well as the error.
  // The error numbers in these texts are the Linux ones.
  EXPECT_EQ(testing::read_file(regular), "keep me");

  auto missing = http_listen_unix(dir.file("no/such/dir/s.sock"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(HttpListen, TcpErrorsCarryTheSystemText) {
  auto first = http_listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value());
  // first is still in scope and holds the port, which makes the second bind collide.
  auto again = http_listen_tcp("127.0.0.1", first->local_port());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Address already in use (os error 98)");

  // The .invalid domain is reserved and never resolves. The message depends on the resolver, so
  // the test only requires some text.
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
  // A leap day in a century year: 2000 is divisible by 400, so 29 February exists.
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

}  // namespace
}  // namespace corvane
