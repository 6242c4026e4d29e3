// The HTTP/1.x layer under the routes: listening on TCP or a Unix socket,
// reading request heads, framing replies and keeping connections alive.
// It decides nothing about paths, bodies or tokens; it never reads a request
// body unless the handler asks for it, so the interim 100 reply goes out
// only after the handler has accepted the request.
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
  // Connections served at once; the next ones wait in the listen backlog.
  size_t max_connections = 256;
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

struct HttpConnection;

// One request, handed to the handler with its head read and its body not.
// Views returned by the accessors live as long as the request.
class HttpRequest {
 public:
  explicit HttpRequest(HttpConnection* conn) : conn_(conn) {}
  HttpRequest(HttpRequest&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  HttpRequest& operator=(HttpRequest&&) = delete;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // The method token and the request target exactly as received.
  std::string_view method() const;
  std::string_view target() const;
  // 10 or 11.
  unsigned version() const;
  // The value of the first header whose name matches without regard to
  // ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;

  // Reads the whole body, sending the interim 100 reply first when the
  // client waits for one. Fails on a read error, a time-out or more than
  // `limit` bytes; the connection is then closed after the reply.
  std::expected<std::string, std::string> read_body(size_t limit);

  // Sends the single reply: status, the given headers in order, then
  // "Server", "Date" and the framing. A second reply is ignored, and so is
  // a client that went away.
  void reply(unsigned status, std::span<const HttpHeader> headers, std::shared_ptr<const std::string> body);
  void reply(unsigned status, std::span<const HttpHeader> headers, std::string body);

 private:
  HttpConnection* conn_;
};

// Runs in the connection's own thread, once per request. A handler that
// returns without replying gets an empty 500 sent for it.
using HttpHandler = std::function<void(HttpRequest)>;

// Accepts connections on the listener and serves each in its own thread,
// at most limits.max_connections at once. Blocks until accepting fails for
// good (or stop() is called) and then returns; connection threads finish on
// their own.
class HttpServer {
 public:
  HttpServer(HttpListener listener, HttpHandler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void run();
  // Makes run() return; for tests, the daemon never stops its listener.
  void stop();
  uint16_t local_port() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// IMF-fixdate, the form of the "Date" header: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);

// Bodies of this size and larger go out chunked to HTTP/1.1 clients.
inline constexpr size_t kChunkedFrom = 32768;

}  // namespace corvane
