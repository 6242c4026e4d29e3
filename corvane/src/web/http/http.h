// The HTTP/1.x layer under the routes: listening on TCP or a Unix socket,
// reading request heads, framing replies and keeping connections alive.
// It decides nothing about paths, bodies or tokens; it never reads a request
// body unless the handler asks for it, so the interim 100 reply goes out
// only after the handler has accepted the request. Connections share a few
// event-loop threads, so nothing that runs on them may block.
#pragma once

#include <sys/socket.h>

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

// Listens on a Unix socket at `path`. A socket left there by a process that
// ended (connecting to it is refused) is removed first; a socket that
// another process still listens on, and anything that is not a socket, is
// left alone, and the start fails with "Address already in use".
std::expected<HttpListener, std::string> http_listen_unix(const std::string& path);

// Connections held at once unless the server is told otherwise.
inline constexpr size_t HTTP_MAX_CONNECTIONS = 4096;

struct HttpLimits {
  // Connections held at once. At the cap, the kept-alive connection idle
  // the longest (between two requests, no reply in flight) is closed to
  // let a waiting one in; without one, further connections wait in the
  // listen backlog until a connection ends.
  size_t max_connections = HTTP_MAX_CONNECTIONS;
  // Connections one peer may hold (0: no limit); further ones from it are
  // closed as soon as they are accepted. A peer is an IPv4 address or an
  // IPv6 /64, the block one host can pick its addresses from. Peers of a
  // Unix socket have no address and count only toward max_connections.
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
  // Time a client has to send a complete request head.
  std::chrono::milliseconds head_timeout{10000};
  // Time a client has to send a body the handler asked for.
  std::chrono::milliseconds body_timeout{10000};
  // Time a reply may go without the client taking a single byte of it; a
  // slow reader that keeps taking some may take as long as it needs. What
  // the client took is looked at every twentieth of this, so a client that
  // stops taking is cut within a twentieth of it after the limit.
  std::chrono::milliseconds write_timeout{10000};
  size_t max_head_bytes = 16384;
  std::string server_name = "corvane";
};

// Told what escaped a handler or an event loop; the loop then goes on.
// Called on the thread it escaped on, so it must be short and must not
// throw.
using HttpReport = std::function<void(const std::string&)>;

// Tells `report`, where there is one, `what` followed by `why`. A report
// that fails itself (out of memory for its text) has nowhere left to go:
// it is dropped, nothing else.
void report_to(const HttpReport& report, std::string_view what, std::string_view why = {}) noexcept;

struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

class HttpConnection;
class HttpRequest;

// What runs once a request has waited for a timer or had its body read; it
// gets the request back.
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

  // The key the peer's connections are counted under (see http_peer_key);
  // empty for a peer that counts only toward the total.
  std::string_view peer() const;

  // True when the client has closed the connection (or it failed) while
  // its reply was still owed: nothing it sent is waiting to be read and
  // the end of its stream has arrived. A client that only closed its
  // sending side looks the same, and is taken as gone too. Cheap: one
  // non-blocking look at the socket, from any thread.
  bool client_gone() const;

  // Ends the connection without a reply, for a client that is gone.
  void drop() &&;

  // Reads the whole body, sending the interim 100 reply first when the
  // client waits for one, and then calls `done` on the connection's I/O
  // thread with the request and the body. The body fails on a read error,
  // a time-out or more than `limit` bytes; the connection is then closed
  // after the reply.
  void read_body(size_t limit, HttpBodyContinuation done) &&;

  // Calls `fn` on the connection's I/O thread once `delay` has passed;
  // nothing waits meanwhile.
  void resume_after(std::chrono::milliseconds delay, HttpContinuation fn) &&;

  // Sends the single reply: status, the given headers in order, then
  // "Server", "Date" and the framing. Safe from any thread; a client that
  // went away is ignored. The body is shared, never copied: every reply
  // of one rendered answer holds the same buffer until it is sent.
  void reply(unsigned status, std::span<const HttpHeader> headers, std::shared_ptr<const std::string> body);
  void reply(unsigned status, std::span<const HttpHeader> headers, std::string body);

 private:
  // Gives up the connection; the caller has handed it on.
  void release();

  std::shared_ptr<HttpConnection> conn_;
};

// Runs on an I/O thread, once per request, and must not block: anything
// slow goes to a thread of the caller's own (the request may be moved
// there and answered from it) or waits through resume_after.
using HttpHandler = std::function<void(HttpRequest)>;

// Serves the listener on a few event-loop threads, so that an idle or slow
// connection costs memory but no thread. Holds at most max_connections at
// once and max_per_peer from one peer.
class HttpServer {
 public:
  HttpServer(HttpListener listener, HttpHandler handler, HttpLimits limits = {}, HttpReport report = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Runs the first event loop on this thread and the others on threads of
  // their own until stop() is called or accepting fails for good; returns
  // once every request that left the I/O threads has been answered or
  // dropped. The error names what ended accepting; errors that pass
  // (a connection that failed before it was taken, a lack of descriptors
  // or memory) are retried.
  std::expected<void, std::string> run();
  // Makes run() return; for tests, the daemon never stops its listener.
  void stop();
  uint16_t local_port() const;

  class Core;

 private:
  std::unique_ptr<Core> core_;
};

// The key a peer's connections are counted under: the bytes of its IPv4
// address (also when it comes as an IPv4-mapped IPv6 address), the first
// eight bytes of an IPv6 address (its /64), or nothing for a peer that
// counts only toward the total: one without an address, and a loopback
// peer unless `cap_loopback`.
std::string http_peer_key(const sockaddr_storage& address, bool cap_loopback);

// IMF-fixdate, the form of the "Date" header: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);

}  // namespace corvane
