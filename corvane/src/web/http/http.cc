#include "http.h"
#include "util.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <semaphore>
#include <system_error>
#include <thread>

namespace corvane {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A blocking-style stream over a non-blocking socket: every read and write
// waits with poll() no later than the current deadline, which is what lets a
// thread per connection enforce time-outs on slow clients.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  int fd() const { return fd_; }
  void set_deadline(Clock::time_point d) { deadline_ = d; }
  uint64_t bytes_read() const { return bytes_read_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() > 0) return recv_into(static_cast<char*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[32];
    int n = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && n < 32; ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      ++n;
    }
    if (n == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    for (;;) {
      ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (w >= 0) return static_cast<size_t>(w);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(POLLOUT, ec)) return 0;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  size_t recv_into(char* p, size_t len, error_code& ec) {
    for (;;) {
      ssize_t n = ::recv(fd_, p, len, 0);
      if (n > 0) {
        bytes_read_ += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(POLLIN, ec)) return 0;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  // False with ec set when the deadline passes or poll fails.
  bool wait(short events, error_code& ec) {
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline_) {
        ec = net::error::timed_out;
        return false;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (r > 0) return true;
      if (r == 0) continue;  // re-check the deadline
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
  }

  int fd_;
  Clock::time_point deadline_ = Clock::now();
  uint64_t bytes_read_ = 0;
};

constexpr std::string_view kVersionBody = "This server only supports HTTP versions 1.0 and 1.1";

bool is_parse_error(const error_code& ec) {
  static const auto& cat = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == cat && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Whether the request line ends in a well-formed "HTTP/d.d", so that a
// refused version is another protocol version rather than a garbled line.
bool has_version_shape(const beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.data().size());
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  std::string_view v = data.substr(eol - 9, 9);
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && digit(v[6]) && v[7] == '.' && digit(v[8]);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

struct HttpConnection {
  HttpConnection(int fd, const HttpLimits& l) : stream(fd), limits(l) {}

  FdStream stream;
  const HttpLimits& limits;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;

  // Per request.
  bool replied = false;
  bool expect_continue = false;
  bool body_failed = false;
  // Set when the connection must close after the current reply.
  bool close_after = false;

  void start_request() {
    replied = false;
    expect_continue = false;
    body_failed = false;
    close_after = false;
  }

  const bhttp::request<bhttp::string_body>& req() const { return parser->get(); }

  bool is_head() const { return parser && parser->is_header_done() && req().method() == bhttp::verb::head; }

  // Sends one reply. version is the request's, or 11 when it has none we
  // could use; keep_alive false adds "Connection: close".
  void send(unsigned status, std::span<const HttpHeader> headers, const std::string& body, unsigned version,
            bool keep_alive, bool head_only) {
    bhttp::response<bhttp::span_body<const char>> res;
    res.version(version);
    res.result(status);
    for (const auto& h : headers) res.insert(beast::string_view(h.name.data(), h.name.size()),
                                             beast::string_view(h.value.data(), h.value.size()));
    res.set(bhttp::field::server, limits.server_name);
    res.set(bhttp::field::date, http_date(std::time(nullptr)));
    if (version == 11 && body.size() >= kChunkedFrom) {
      res.chunked(true);
    } else {
      res.content_length(body.size());
    }
    res.keep_alive(keep_alive);
    res.body() = beast::span<const char>(body.data(), body.size());

    stream.set_deadline(Clock::now() + limits.write_timeout);
    error_code ec;
    bhttp::response_serializer<bhttp::span_body<const char>> sr{res};
    if (head_only) {
      bhttp::write_header(stream, sr, ec);
    } else {
      bhttp::write(stream, sr, ec);
    }
    if (ec) close_after = true;  // the client went away or stalled
    if (!keep_alive) close_after = true;
  }

  // A reply the layer makes on its own; it always ends the connection.
  void send_own(unsigned status, std::string_view body = {}) {
    HttpHeader ct{"Content-Type", "text/plain"};
    std::span<const HttpHeader> headers;
    if (!body.empty()) headers = std::span<const HttpHeader>(&ct, 1);
    send(status, headers, std::string(body), 11, false, false);
  }

  // After a reply sent without reading what the client was sending, the
  // unread bytes would make close() reset the connection and could destroy
  // the reply in flight; stop writing and let the client finish first.
  void linger_close() {
    ::shutdown(stream.fd(), SHUT_WR);
    stream.set_deadline(Clock::now() + std::chrono::seconds(1));
    char sink[4096];
    size_t total = 0;
    while (total < (size_t{1} << 20)) {
      error_code ec;
      size_t n = stream.read_some(net::buffer(sink), ec);
      if (ec) break;
      total += n;
    }
  }
};

std::string_view HttpRequest::method() const {
  auto m = conn_->req().method_string();
  return {m.data(), m.size()};
}

std::string_view HttpRequest::target() const {
  auto t = conn_->req().target();
  return {t.data(), t.size()};
}

unsigned HttpRequest::version() const { return conn_->req().version(); }

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& f : conn_->req()) {
    auto n = f.name_string();
    if (ascii_iequals(std::string_view(n.data(), n.size()), name)) {
      auto v = f.value();
      return std::string_view(v.data(), v.size());
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> HttpRequest::read_body(size_t limit) {
  HttpConnection& c = *conn_;
  auto& p = *c.parser;
  if (c.body_failed) return std::unexpected(std::string("body already failed"));
  if (p.is_done()) return std::move(p.get().body());

  c.stream.set_deadline(Clock::now() + c.limits.body_timeout);
  error_code ec;
  if (c.expect_continue) {
    c.expect_continue = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    c.stream.set_deadline(Clock::now() + c.limits.write_timeout);
    net::write(c.stream, net::buffer(kContinue.data(), kContinue.size()), ec);
    c.stream.set_deadline(Clock::now() + c.limits.body_timeout);
    if (ec) {
      c.body_failed = true;
      return std::unexpected(ec.message());
    }
  }
  if (auto cl = p.content_length(); cl && *cl > limit) {
    c.body_failed = true;
    return std::unexpected(std::string("body too large"));
  }
  p.body_limit(static_cast<uint64_t>(limit));
  bhttp::read(c.stream, c.buf, p, ec);
  if (ec) {
    c.body_failed = true;
    return std::unexpected(ec.message());
  }
  return std::move(p.get().body());
}

void HttpRequest::reply(unsigned status, std::span<const HttpHeader> headers, std::shared_ptr<const std::string> body) {
  HttpConnection& c = *conn_;
  if (c.replied) return;
  c.replied = true;
  static const std::string kEmpty;
  const std::string& b = body ? *body : kEmpty;
  // A body the handler left unread stays in the socket: the connection
  // cannot carry another request after this reply.
  bool keep = c.req().keep_alive() && c.parser->is_done() && !c.body_failed;
  c.send(status, headers, b, c.req().version(), keep, c.is_head());
}

void HttpRequest::reply(unsigned status, std::span<const HttpHeader> headers, std::string body) {
  reply(status, headers, std::make_shared<const std::string>(std::move(body)));
}

namespace {

void serve_connection(HttpConnection& c, const HttpHandler& handler) {
  bool first = true;
  for (;;) {
    c.start_request();
    c.parser.emplace();
    c.parser->header_limit(static_cast<uint32_t>(c.limits.max_head_bytes));
    // The limit comes from the handler when it reads the body; until then the
    // head alone must not be refused for its Content-Length.
    c.parser->body_limit(std::numeric_limits<uint64_t>::max());

    const bool had_buffered = c.buf.size() > 0;
    const uint64_t before = c.stream.bytes_read();
    c.stream.set_deadline(Clock::now() + c.limits.head_timeout);
    error_code ec;
    bhttp::read_header(c.stream, c.buf, *c.parser, ec);
    if (ec) {
      if (ec == net::error::timed_out) {
        // An idle kept-alive connection just closes; a client that started
        // a request, or never sent one, is told it was too slow.
        if (first || had_buffered || c.stream.bytes_read() != before) {
          c.send_own(408);
          c.linger_close();
        }
      } else if (ec == bhttp::error::bad_version && has_version_shape(c.buf)) {
        c.send_own(505, kVersionBody);
        c.linger_close();
      } else if (is_parse_error(ec)) {
        c.send_own(400);
        c.linger_close();
      }
      return;
    }
    first = false;

    const auto& req = c.req();
    const unsigned version = req.version();
    if (version != 10 && version != 11) {
      c.send_own(505, kVersionBody);
      c.linger_close();
      return;
    }
    bool unsupported_expect = false;
    for (const auto& f : req) {
      if (f.name() != bhttp::field::expect) continue;
      auto v = f.value();
      if (ascii_iequals(trim_ows(std::string_view(v.data(), v.size())), "100-continue")) {
        c.expect_continue = version == 11;
      } else {
        unsupported_expect = true;
      }
    }
    if (unsupported_expect) {
      c.send_own(417);
      c.linger_close();
      return;
    }

    try {
      handler(HttpRequest(&c));
    } catch (...) {
      // Falls through to the 500 below when nothing was sent yet.
    }
    if (!c.replied) {
      c.replied = true;
      bool keep = c.req().keep_alive() && c.parser->is_done() && !c.body_failed;
      c.send(500, {}, std::string(), version, keep, c.is_head());
    }
    if (c.close_after) {
      c.linger_close();
      return;
    }
  }
}

}  // namespace

struct HttpServer::Core {
  Core(HttpListener l, HttpHandler h, HttpLimits lim)
      : listener(std::move(l)),
        handler(std::move(h)),
        limits(std::move(lim)),
        slots(static_cast<std::ptrdiff_t>(limits.max_connections ? limits.max_connections : 1)) {}

  HttpListener listener;
  const HttpHandler handler;
  const HttpLimits limits;
  std::counting_semaphore<1 << 20> slots;
  std::atomic<bool> stopping{false};
};

HttpServer::HttpServer(HttpListener listener, HttpHandler handler, HttpLimits limits)
    : core_(std::make_shared<Core>(std::move(listener), std::move(handler), std::move(limits))) {}

HttpServer::~HttpServer() = default;

uint16_t HttpServer::local_port() const { return core_->listener.local_port(); }

void HttpServer::stop() {
  core_->stopping.store(true);
  ::shutdown(core_->listener.fd(), SHUT_RDWR);
}

void HttpServer::run() {
  const std::shared_ptr<Core> core = core_;
  for (;;) {
    core->slots.acquire();
    if (core->stopping.load()) {
      core->slots.release();
      return;
    }
    int fd = ::accept4(core->listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      core->slots.release();
      if (core->stopping.load()) return;
      switch (err) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory for a moment: connections finishing
          // elsewhere free them again.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        default:
          return;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on Unix sockets
    try {
      std::thread([core, fd] {
        {
          HttpConnection conn(fd, core->limits);
          serve_connection(conn, core->handler);
        }
        core->slots.release();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: drop it and keep serving the others.
      ::close(fd);
      core->slots.release();
    }
  }
}

std::string http_date(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm g{};
  ::gmtime_r(&t, &g);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7], g.tm_mday,
                kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

}  // namespace corvane
