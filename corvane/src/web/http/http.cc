#include "http.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "guard.h"
#include "http_internal.h"
#include "util.h"

namespace corvane {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using beast::error_code;
using http_internal::Clock;
using http_internal::Outgoing;

namespace {

constexpr std::string_view VERSION_BODY = "This server only supports HTTP versions 1.0 and 1.1";
constexpr std::string_view CONTINUE_REPLY = "HTTP/1.1 100 Continue\r\n\r\n";
// After a reply that ends the connection: how long and how much the client
// may still send before the socket is closed under it.
constexpr std::chrono::milliseconds LINGER_TIME{1000};
constexpr size_t LINGER_BYTES = size_t{1} << 20;
// Room in a connection's read buffer beyond the longest head: what a client
// may send ahead of its next request. Bounds what a stalled connection can
// make the server hold.
constexpr size_t READ_AHEAD_BYTES = 4096;
// How many times in one write limit a reply's progress is looked at: the
// limit runs out at most this fraction of it late.
constexpr int WRITE_CHECKS_PER_LIMIT = 20;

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

// The Date header changes once a second; replies in between share the text.
const std::string& date_now() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    text = http_date(now);
    last = now;
  }
  return text;
}

// version is the request's, or 11 when it has none we could use;
// keep_alive false adds "Connection: close".
std::unique_ptr<Outgoing> make_reply(const HttpLimits& limits, unsigned status, std::span<const HttpHeader> headers,
                                     std::shared_ptr<const std::string> body, unsigned version, bool keep_alive,
                                     bool head_only) {
  static const auto kEmpty = std::make_shared<const std::string>();
  auto out = std::make_unique<Outgoing>();
  out->body = body ? std::move(body) : kEmpty;
  out->head_only = head_only;
  out->keep_alive = keep_alive;
  auto& res = out->res;
  res.version(version);
  res.result(status);
  for (const auto& h : headers) {
    res.insert(beast::string_view(h.name.data(), h.name.size()), beast::string_view(h.value.data(), h.value.size()));
  }
  res.set(bhttp::field::server, limits.server_name);
  res.set(bhttp::field::date, date_now());
  // Every body is whole before it goes out, so its length is known; chunked
  // framing would have the serializer build each chunk's header inside a
  // call that may not throw, where a failed allocation ends the process.
  res.content_length(out->body->size());
  res.keep_alive(keep_alive);
  res.body() = beast::span<const char>(out->body->data(), out->body->size());
  return out;
}

}  // namespace

// ---- the request handed to the handler ----------------------------------

HttpRequest::HttpRequest(std::shared_ptr<HttpConnection> conn) : conn_(std::move(conn)) {
  if (conn_) conn_->core().request_taken();
}

HttpRequest::~HttpRequest() {
  if (!conn_) return;
  // Dropped without a reply: the client still gets one. Should even that
  // find no memory, the connection ends with the last hold on it.
  (void)escaped_from([&] { conn_->send_reply(500, {}, nullptr); });
  release();
}

void HttpRequest::release() {
  // The count goes down only after this object's hold on the connection is
  // gone, so the server never outlives a connection a handler still holds.
  HttpServer::Core& core = conn_->core();
  conn_.reset();
  core.request_returned();
}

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

std::string_view HttpRequest::peer() const { return conn_->peer(); }

bool HttpRequest::client_gone() const { return !conn_ || conn_->client_gone(); }

void HttpRequest::drop() && {
  if (!conn_) return;
  // Out of memory the close cannot be handed to the loop; the connection
  // then ends with the last hold on it.
  (void)escaped_from([&] { conn_->drop(); });
  release();
}

void HttpRequest::read_body(size_t limit, HttpBodyContinuation done) && {
  conn_->read_body(limit, std::move(done));
  release();
}

void HttpRequest::resume_after(std::chrono::milliseconds delay, HttpContinuation fn) && {
  conn_->resume_after(delay, std::move(fn));
  release();
}

void HttpRequest::reply(unsigned status, std::span<const HttpHeader> headers, std::shared_ptr<const std::string> body) {
  if (!conn_) return;  // a second reply
  conn_->send_reply(status, headers, std::move(body));
  release();
}

void HttpRequest::reply(unsigned status, std::span<const HttpHeader> headers, std::string body) {
  reply(status, headers, std::make_shared<const std::string>(std::move(body)));
}

// ---- the connection -------------------------------------------------------

HttpConnection::HttpConnection(HttpServer::Core& core, http_internal::Socket socket, std::string peer)
    : core_(core),
      socket_(std::move(socket)),
      peer_(std::move(peer)),
      timer_(socket_.get_executor()),
      buf_(core.limits.max_head_bytes + READ_AHEAD_BYTES) {}

HttpConnection::~HttpConnection() {
  core_.idle_ended(*this);
  core_.connection_ended(peer_);
}

void HttpConnection::set_deadline(std::chrono::milliseconds d) {
  deadline_ = Clock::now() + d;
  timed_out_ = false;
  if (!timer_waiting_ || timer_.expiry() > deadline_) arm_timer(deadline_);
}

// While a reply is written, the client's progress is looked at this often,
// and the write limit counts from the look that found the latest.
Clock::duration HttpConnection::progress_check() const {
  return std::max<Clock::duration>(core_.limits.write_timeout / WRITE_CHECKS_PER_LIMIT, std::chrono::milliseconds(1));
}

void HttpConnection::progressed(Clock::time_point now) {
  deadline_ = now + core_.limits.write_timeout;
  timed_out_ = false;
  const Clock::time_point check = std::min(deadline_, now + progress_check());
  if (!timer_waiting_ || timer_.expiry() > check) arm_timer(check);
}

// One timer per connection follows the current deadline lazily: moving the
// deadline later costs nothing, the timer re-arms itself when it fires early.
void HttpConnection::arm_timer(Clock::time_point at) {
  timer_waiting_ = true;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->on_timer(ec);
  });
}

void HttpConnection::on_timer(error_code ec) {
  if (ec == net::error::operation_aborted) return;  // replaced by a nearer deadline
  timer_waiting_ = false;
  if (deadline_ == Clock::time_point::max()) return;
  const Clock::time_point now = Clock::now();
  if (out_) {
    // The kernel takes a reply in large steps as the client drains its
    // buffers, so the last write may lie long back while the client reads
    // steadily; what the client has taken decides. It is looked at every
    // progress_check(), so that what the buffers took before a stall counts
    // from when it was taken, not from when the limit next runs out.
    const uint64_t taken = bytes_taken();
    if (taken > taken_) {
      taken_ = taken;
      progressed(now);
      return;
    }
    if (now < deadline_) {
      arm_timer(std::min(deadline_, now + progress_check()));
      return;
    }
  } else if (now < deadline_) {
    arm_timer(deadline_);
    return;
  }
  timed_out_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

uint64_t HttpConnection::bytes_taken() {
  // Bytes written that the peer has not acknowledged (TCP) or read (a Unix
  // socket) yet.
  int queued = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return written_;
  return written_ - std::min<uint64_t>(written_, static_cast<uint64_t>(queued));
}

error_code HttpConnection::timed(error_code ec) const {
  if (ec && timed_out_) return net::error::timed_out;
  return ec;
}

void HttpConnection::read_head() {
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(core_.limits.max_head_bytes));
  // The limit comes from the handler when it reads the body; until then the
  // head alone must not be refused for its Content-Length.
  parser_->body_limit(std::numeric_limits<uint64_t>::max());
  had_buffered_ = buf_.size() > 0;
  expect_continue_ = false;
  body_failed_ = false;
  set_deadline(core_.limits.head_timeout);
  if (!first_ && !had_buffered_) {
    idle_ = true;
    core_.idle_began(*this);
  }
  bhttp::async_read_header(socket_, buf_, *parser_,
                           [self = shared_from_this()](error_code ec, size_t) { self->on_head(ec); });
}

void HttpConnection::on_head(error_code ec) {
  if (idle_) {
    idle_ = false;
    core_.idle_ended(*this);
  }
  ec = timed(ec);
  if (ec) {
    if (ec == net::error::timed_out) {
      // An idle kept-alive connection just closes; a client that started
      // a request, or never sent one, is told it was too slow.
      if (first_ || had_buffered_ || parser_->got_some() || buf_.size() > 0) {
        send_own(408);
      } else {
        close();
      }
    } else if (ec == bhttp::error::bad_version && has_version_shape(buf_)) {
      send_own(505, VERSION_BODY);
    } else if (is_parse_error(ec)) {
      send_own(400);
    } else {
      close();
    }
    return;
  }
  first_ = false;

  const auto& r = req();
  const unsigned version = r.version();
  if (version != 10 && version != 11) {
    send_own(505, VERSION_BODY);
    return;
  }
  // A Transfer-Encoding that does not end in chunked leaves the body's
  // length unknown; guessing it would let the rest be read as a request.
  bool transfer_encoding = false;
  bool unsupported_expect = false;
  for (const auto& f : r) {
    if (f.name() == bhttp::field::transfer_encoding) transfer_encoding = true;
    if (f.name() != bhttp::field::expect) continue;
    auto v = f.value();
    if (ascii_iequals(trim_ows(std::string_view(v.data(), v.size())), "100-continue")) {
      expect_continue_ = version == 11;
    } else {
      unsupported_expect = true;
    }
  }
  // HTTP/1.0 has no chunked framing: a Transfer-Encoding there leaves the
  // body's end to guesswork just the same.
  if (transfer_encoding && (!parser_->chunked() || version == 10)) {
    send_own(400);
    return;
  }
  if (unsupported_expect) {
    send_own(417);
    return;
  }
  dispatch_request();
}

template <typename F>
void HttpConnection::hand_over(F&& call) {
  // The request is built inside, so that whatever escapes leaves it behind
  // dropped, which sends the 500.
  auto escaped = escaped_from([&] { call(HttpRequest(shared_from_this())); });
  if (escaped) core_.report("HTTP handler failed: ", *escaped);
}

void HttpConnection::dispatch_request() {
  clear_deadline();
  hand_over([this](HttpRequest req) { core_.handler(std::move(req)); });
}

void HttpConnection::send_reply(unsigned status, std::span<const HttpHeader> headers,
                                std::shared_ptr<const std::string> body) {
  // A body the handler left unread stays in the socket: the connection
  // cannot carry another request after this reply.
  const auto& r = req();
  const bool keep = r.keep_alive() && parser_->is_done() && !body_failed_;
  const bool head = r.method() == bhttp::verb::head;
  auto out = make_reply(core_.limits, status, headers, std::move(body), r.version(), keep, head);
  net::dispatch(socket_.get_executor(),
                [self = shared_from_this(), out = std::move(out)]() mutable { self->write(std::move(out)); });
}

// A reply the layer makes on its own; it always ends the connection.
void HttpConnection::send_own(unsigned status, std::string_view body) {
  HttpHeader ct{"Content-Type", "text/plain"};
  std::span<const HttpHeader> headers;
  if (!body.empty()) headers = std::span<const HttpHeader>(&ct, 1);
  write(make_reply(core_.limits, status, headers, std::make_shared<const std::string>(body), 11, false, false));
}

void HttpConnection::write(std::unique_ptr<Outgoing> out) {
  out_ = std::move(out);
  // Counted from here: what the client takes of this reply. (Asking the
  // kernel would cost a system call on every reply; the earlier replies
  // on the connection were taken before this one was asked for.)
  taken_ = written_;
  out_->serializer.emplace(out_->res);
  // A reply to HEAD stops after the head.
  out_->serializer->split(out_->head_only);
  write_more();
}

// One piece at a time, so that the write limit counts from the last piece
// the client took, not from the start of the reply: a slow reader of a
// large answer gets all of it, a stalled one is cut.
void HttpConnection::write_more() {
  // The kernel took the last piece: room in its buffers is what the client
  // took.
  progressed(Clock::now());
  bhttp::async_write_some(socket_, *out_->serializer, [self = shared_from_this()](error_code ec, size_t n) {
    self->written_ += n;
    ec = self->timed(ec);
    auto& sr = *self->out_->serializer;
    if (!ec && !(self->out_->head_only ? sr.is_header_done() : sr.is_done())) {
      self->write_more();
      return;
    }
    self->on_written(ec);
  });
}

void HttpConnection::on_written(error_code ec) {
  const bool keep = out_->keep_alive;
  out_.reset();
  // A client that went away or stalled gets no more.
  if (ec || !keep) {
    linger_close();
  } else {
    read_head();
  }
}

void HttpConnection::read_body(size_t limit, HttpBodyContinuation done) {
  net::dispatch(socket_.get_executor(), [self = shared_from_this(), limit, done = std::move(done)]() mutable {
    auto& p = *self->parser_;
    if (self->body_failed_) {
      self->finish_body(std::unexpected(std::string("body already failed")), std::move(done));
      return;
    }
    if (p.is_done()) {
      self->finish_body(std::move(p.get().body()), std::move(done));
      return;
    }
    if (!self->expect_continue_) {
      self->read_body_now(limit, std::move(done));
      return;
    }
    self->expect_continue_ = false;
    self->set_deadline(self->core_.limits.write_timeout);
    net::async_write(self->socket_, net::buffer(CONTINUE_REPLY.data(), CONTINUE_REPLY.size()),
                     [self, limit, done = std::move(done)](error_code ec, size_t n) mutable {
                       self->written_ += n;
                       ec = self->timed(ec);
                       if (ec) {
                         self->body_failed_ = true;
                         self->finish_body(std::unexpected(ec.message()), std::move(done));
                         return;
                       }
                       self->read_body_now(limit, std::move(done));
                     });
  });
}

void HttpConnection::read_body_now(size_t limit, HttpBodyContinuation done) {
  auto& p = *parser_;
  if (auto cl = p.content_length(); cl && *cl > limit) {
    body_failed_ = true;
    finish_body(std::unexpected(std::string("body too large")), std::move(done));
    return;
  }
  p.body_limit(static_cast<uint64_t>(limit));
  set_deadline(core_.limits.body_timeout);
  bhttp::async_read(socket_, buf_, p,
                    [self = shared_from_this(), done = std::move(done)](error_code ec, size_t) mutable {
                      ec = self->timed(ec);
                      if (ec) {
                        self->body_failed_ = true;
                        self->finish_body(std::unexpected(ec.message()), std::move(done));
                        return;
                      }
                      self->finish_body(std::move(self->parser_->get().body()), std::move(done));
                    });
}

void HttpConnection::finish_body(std::expected<std::string, std::string> body, HttpBodyContinuation done) {
  clear_deadline();
  hand_over([&](HttpRequest req) { done(std::move(req), std::move(body)); });
}

void HttpConnection::resume_after(std::chrono::milliseconds delay, HttpContinuation fn) {
  net::dispatch(socket_.get_executor(), [self = shared_from_this(), delay, fn = std::move(fn)]() mutable {
    auto timer = std::make_unique<net::steady_timer>(self->socket_.get_executor(), delay);
    auto& t = *timer;
    t.async_wait([self, timer = std::move(timer), fn = std::move(fn)](error_code) mutable {
      self->hand_over([&](HttpRequest req) { fn(std::move(req)); });
    });
  });
}

void HttpConnection::drop() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

bool HttpConnection::client_gone() {
  // The socket is only looked at, never read: a byte waiting (the next
  // pipelined request) means the client is still there.
  char byte;
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

void HttpConnection::post_evict() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->evict(); });
}

void HttpConnection::evict() {
  // A request that began arriving since the connection was chosen is
  // served; the core then looks for another one to close.
  if (!idle_ || buf_.size() > 0 || parser_->got_some() || !socket_.is_open()) {
    core_.eviction_missed();
    return;
  }
  char byte;
  if (::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    core_.eviction_missed();
    return;
  }
  close();
}

// After a reply sent without reading what the client was sending, the
// unread bytes would make close() reset the connection and could destroy
// the reply in flight; stop writing and let the client finish first.
void HttpConnection::linger_close() {
  error_code ignored;
  socket_.shutdown(net::socket_base::shutdown_send, ignored);
  buf_.consume(buf_.size());
  drained_ = 0;
  set_deadline(LINGER_TIME);
  drain();
}

void HttpConnection::drain() {
  socket_.async_read_some(buf_.prepare(READ_AHEAD_BYTES), [self = shared_from_this()](error_code ec, size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ >= LINGER_BYTES) {
      self->close();
      return;
    }
    self->drain();
  });
}

void HttpConnection::close() {
  clear_deadline();
  timer_.cancel();
  error_code ignored;
  socket_.close(ignored);
}

std::string http_date(std::time_t t) {
  static constexpr const char* DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm g{};
  ::gmtime_r(&t, &g);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAY_NAMES[g.tm_wday % 7], g.tm_mday,
                MONTH_NAMES[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

void report_to(const HttpReport& report, std::string_view what, std::string_view why) noexcept {
  if (!report) return;
  (void)escaped_from([&] {
    std::string text(what);
    text += why;
    report(text);
  });
}

}  // namespace corvane
