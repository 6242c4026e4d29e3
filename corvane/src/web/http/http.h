// The HTTP/1.x layer under the routes: listening on TCP or a Unix socket,
// reading request heads, framing replies and keeping connections alive.
// It decides nothing about paths, bodies or tokens; it never reads a request
// body unless the handler asks for it, so the interim 100 reply goes out
// only after the handler has accepted the request. Connections share a few
// event-loop threads, so nothing that runs on them may block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// A listening socket. Owns its descriptor.
class HttpListener {
 public:
  HttpListener() = default;
  explicit HttpListener(int fd) : fd_(fd) {}
  HttpListener(HttpListener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HttpListener& operator=(HttpListener&& o) noexcept;
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  ~HttpListener();

  int fd() const { return fd_; }
  // Hands the descriptor over; the listener is empty afterwards.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // The bound TCP port (0 for a Unix socket).
  uint16_t local_port() const;

 private:
  int fd_ = -1;
};

// Resolves host:port with the system resolver and listens on the first
// address, in the resolver's order, that can be bound. The error is the
// resolver's or the system's text, without the address.
std::expected<HttpListener, std::string> http_listen_tcp(const std::string& host, uint16_t port);

// Removes a socket left at `path` by an earlier run (anything else there is
// left alone, so the bind then fails) and listens there.
std::expected<HttpListener, std::string> http_listen_unix(const std::string& path);

struct HttpLimits {
  // Connections held at once; further ones wait in the listen backlog until
  // one ends.
  size_t max_connections = 4096;
  // Connections one peer address may hold (0: no limit); further ones from
  // it are closed as soon as they are accepted. Peers of a Unix socket have
  // no address and count only toward max_connections.
  size_t max_per_peer = 64;
  // Whether max_per_peer also holds for loopback peers. Off by default: on
  // loopback the address tells no clients apart (a local reverse proxy, an
  // SSH tunnel and any local program all come from this host), so a cap
  // there would let one local program lock every other local client out.
  bool cap_loopback = false;
  // Threads running the event loops that read and write every connection
  // and call the handler; 0 is one per CPU the process may run on, at
  // most 4.
  size_t io_threads = 0;
  // Threads for work handed over with HttpRequest::offload.
  size_t workers = 2;
  // Time a client has to send a complete request head.
  std::chrono::milliseconds head_timeout{10000};
  // Time a client has to send a body the handler asked for.
  std::chrono::milliseconds body_timeout{10000};
  // Time a client has to take a reply.
  std::chrono::milliseconds write_timeout{10000};
  size_t max_head_bytes = 16384;
  std::string server_name = "corvane";
};

struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

class HttpConnection;
class HttpRequest;

// What runs once a request has waited for a timer, reached a worker or had
// its body read; it gets the request back.
using HttpContinuation = std::move_only_function<void(HttpRequest)>;
using HttpBodyContinuation = std::move_only_function<void(HttpRequest, std::expected<std::string, std::string>)>;

// One request, handed to the handler with its head read and its body not.
// It may be moved to any thread; whoever holds it owes the client one
// reply, and a request dropped without one gets an empty 500 sent for it.
// After the reply (or after handing it on with one of the && operations)
// the object is empty and must not be used again. Views returned by the
// accessors live until then.
class HttpRequest {
 public:
  explicit HttpRequest(std::shared_ptr<HttpConnection> conn);
  HttpRequest(HttpRequest&& o) noexcept : conn_(std::move(o.conn_)) {}
  HttpRequest& operator=(HttpRequest&&) = delete;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  ~HttpRequest();

  // The method token and the request target exactly as received.
  std::string_view method() const;
  std::string_view target() const;
  // 10 or 11.
  unsigned version() const;
  // The value of the first header whose name matches without regard to
  // ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;

  // Reads the whole body, sending the interim 100 reply first when the
  // client waits for one, and then calls `done` on the connection's I/O
  // thread with the request and the body. The body fails on a read error,
  // a time-out or more than `limit` bytes; the connection is then closed
  // after the reply.
  void read_body(size_t limit, HttpBodyContinuation done) &&;

  // Calls `fn` on one of the server's few worker threads, for work that
  // would hold an I/O thread too long (rendering a large document). Work
  // that blocks for seconds belongs on a thread of its own.
  void offload(HttpContinuation fn) &&;

  // Calls `fn` on the connection's I/O thread once `delay` has passed;
  // nothing waits meanwhile.
  void resume_after(std::chrono::milliseconds delay, HttpContinuation fn) &&;

  // Sends the single reply: status, the given headers in order, then
  // "Server", "Date" and the framing. Safe from any thread; a client that
  // went away is ignored.
  void reply(unsigned status, std::span<const HttpHeader> headers, std::shared_ptr<const std::string> body);
  void reply(unsigned status, std::span<const HttpHeader> headers, std::string body);

 private:
  // Gives up the connection; the caller has handed it on.
  void release();

  std::shared_ptr<HttpConnection> conn_;
};

// Runs on an I/O thread, once per request, and must not block: anything
// slow goes through offload, resume_after or a thread of its own.
using HttpHandler = std::function<void(HttpRequest)>;

// Serves the listener on a few event-loop threads, so that an idle or slow
// connection costs memory but no thread. Holds at most max_connections at
// once and max_per_peer from one address.
class HttpServer {
 public:
  HttpServer(HttpListener listener, HttpHandler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Runs the first event loop on this thread and the others on threads of
  // their own until accepting fails for good or stop() is called; returns
  // once every request that left the I/O threads has been answered or
  // dropped.
  void run();
  // Makes run() return; for tests, the daemon never stops its listener.
  void stop();
  uint16_t local_port() const;

  class Core;

 private:
  std::unique_ptr<Core> core_;
};

// IMF-fixdate, the form of the "Date" header: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);

// Bodies of this size and larger go out chunked to HTTP/1.1 clients.
inline constexpr size_t CHUNKED_FROM_BYTES = 32768;

}  // namespace corvane
