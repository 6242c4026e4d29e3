// Inside the HTTP layer: the connection state machine (http.cc) and the
// server that accepts connections and owns the event loops
// (http_server.cc). Nothing outside the layer includes this.
//
// Threads: every connection belongs to one event loop and is only touched
// on that loop's thread, except while an HttpRequest holds it: then the
// loop leaves it alone and the holder may read the request from any thread
// until it hands the request back (reply, read_body, resume_after).
#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http.h"

namespace corvane {

namespace http_internal {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using Socket = net::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::string_body>;
using Request = bhttp::request<bhttp::string_body>;

// One event loop and the thread-safe way into it.
struct Loop {
  Loop() : ioc(1) {}
  net::io_context ioc;
  // Keeps run() going while the loop has nothing to do.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{ioc.get_executor()};
};

// A reply ready to go out: the response head, the body it points into and
// the serializer over both. Built by whoever replies, sent by the loop.
struct Outgoing {
  bhttp::response<bhttp::span_body<const char>> res;
  std::shared_ptr<const std::string> body;
  std::optional<bhttp::response_serializer<bhttp::span_body<const char>>> serializer;
  bool head_only = false;
  bool keep_alive = false;
};

}  // namespace http_internal

// The server's state shared with its connections. It outlives every
// connection: run() returns only after the last request held outside the
// loops is gone, and the loops (with whatever they still hold) are
// destroyed before the rest of it.
class HttpServer::Core {
 public:
  Core(HttpListener listener, HttpHandler handler, HttpLimits limits, HttpReport report);
  ~Core();

  const HttpLimits limits;
  const HttpHandler handler;

  // Hands what escaped a handler or a loop to the report, `what` followed
  // by `why`.
  void report(std::string_view what, std::string_view why = {}) const noexcept { report_to(report_, what, why); }
  // Counts requests held by handlers, so that run() can wait for them.
  void request_taken();
  void request_returned();
  // Called by every connection as it ends.
  void connection_ended(const std::string& peer);
  // A kept-alive connection waits for its next request with nothing of it
  // received, or stops doing so. Only such connections are closed to make
  // room at the cap, the one that began waiting first before the others.
  void idle_began(HttpConnection& conn);
  void idle_ended(HttpConnection& conn);
  // An eviction found its connection busy again; another one is tried.
  void eviction_missed();

  std::expected<void, std::string> run();
  void begin_stop();
  uint16_t port() const { return port_; }

 private:
  void run_loop(size_t index);
  void wait_for_connections();
  void accept_ready();
  void take_connection(int fd, const sockaddr_storage& ss);
  // At the cap with a connection waiting to be accepted: closes the
  // longest-idle kept-alive connection, if there is one.
  void make_room();
  void fail(int err);
  // Takes a connection off the idle list; with conn_mu_ held.
  void unlink_idle(HttpConnection& conn);

  const HttpReport report_;
  uint16_t port_ = 0;
  int family_ = 0;
  int protocol_ = 0;
  std::atomic<bool> stopping_{false};
  // What ended accepting for good; written on the first loop before it stops.
  std::string failure_;

  // Guards the counts, the idle list and the flags below; taken by the
  // acceptor, by ending connections and by connections entering or
  // leaving the idle list.
  std::mutex conn_mu_;
  size_t connections_ = 0;
  std::unordered_map<std::string, size_t> per_peer_;
  bool accept_paused_ = false;
  // A connection was told to close to make room and has not ended yet.
  bool evicting_ = false;
  // A connection waits to be accepted but none was idle: the next one to
  // fall idle makes room.
  bool room_wanted_ = false;
  // The idle connections, oldest first, linked through the connections
  // themselves (idle_prev_, idle_next_), so that a request costs no
  // allocation; a connection takes itself off before it is destroyed.
  HttpConnection* idle_head_ = nullptr;
  HttpConnection* idle_tail_ = nullptr;

  std::mutex req_mu_;
  std::condition_variable req_cv_;
  size_t requests_held_ = 0;

  size_t next_loop_ = 0;
  size_t active_loops_ = 1;
  // Consecutive accept errors that the next attempt may not repeat; many
  // in a row pause accepting instead of spinning.
  size_t transient_errors_ = 0;
  // Destroyed first: the loops take the connections they still hold with
  // them, and those report back to the counts above.
  std::vector<std::unique_ptr<http_internal::Loop>> loops_;
  std::optional<boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>> acceptor_;
  std::optional<boost::asio::steady_timer> retry_;
  bool waiting_readable_ = false;
};

// One client connection: reads request heads, hands each to the handler,
// writes the reply and either reads the next head or closes.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(HttpServer::Core& core, http_internal::Socket socket, std::string peer);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void start() { read_head(); }

  HttpServer::Core& core() { return core_; }
  const http_internal::Parser& parser() const { return *parser_; }
  const http_internal::Request& req() const { return parser_->get(); }

  // The reply for the current request, built on the caller's thread and
  // sent on the loop's.
  void send_reply(unsigned status, std::span<const HttpHeader> headers, std::shared_ptr<const std::string> body);
  // Both run the continuation on the loop's thread with the request back.
  void read_body(size_t limit, HttpBodyContinuation done);
  void resume_after(std::chrono::milliseconds delay, HttpContinuation fn);
  // The handler gave the request up for a client that is gone.
  void drop();
  // See HttpRequest::client_gone.
  bool client_gone();
  const std::string& peer() const { return peer_; }
  // Closes the connection on its loop if it is still idle then (see
  // Core::idle_began).
  void post_evict();

  // Where the connection stands in the core's idle list; guarded by the
  // core's conn_mu_.
  HttpConnection* idle_prev_ = nullptr;
  HttpConnection* idle_next_ = nullptr;
  bool idle_listed_ = false;

 private:
  void read_head();
  void on_head(boost::system::error_code ec);
  void dispatch_request();
  void read_body_now(size_t limit, HttpBodyContinuation done);
  void finish_body(std::expected<std::string, std::string> body, HttpBodyContinuation done);
  void write(std::unique_ptr<http_internal::Outgoing> out);
  void write_more();
  void on_written(boost::system::error_code ec);
  // Calls the handler (or a continuation) with the request; reports what
  // escapes it, and the dropped request sends its 500.
  template <typename F>
  void hand_over(F&& call);
  void send_own(unsigned status, std::string_view body = {});
  void evict();
  void linger_close();
  void drain();
  void close();

  void set_deadline(std::chrono::milliseconds d);
  void clear_deadline() { deadline_ = http_internal::Clock::time_point::max(); }
  // The client took some of the reply by `now`: the write limit counts
  // from there.
  void progressed(http_internal::Clock::time_point now);
  http_internal::Clock::duration progress_check() const;
  void arm_timer(http_internal::Clock::time_point at);
  void on_timer(boost::system::error_code ec);
  // The error of a finished operation, as time-out when the deadline cut it.
  boost::system::error_code timed(boost::system::error_code ec) const;
  // Bytes of what was written on the connection that the client has taken.
  uint64_t bytes_taken();

  HttpServer::Core& core_;
  http_internal::Socket socket_;
  const std::string peer_;
  boost::asio::steady_timer timer_;
  http_internal::Clock::time_point deadline_ = http_internal::Clock::time_point::max();
  bool timer_waiting_ = false;
  bool timed_out_ = false;

  boost::beast::flat_buffer buf_;
  std::optional<http_internal::Parser> parser_;
  std::unique_ptr<http_internal::Outgoing> out_;
  // Bytes written on the connection, and how many of them the client had
  // taken when its progress was last looked at.
  uint64_t written_ = 0;
  uint64_t taken_ = 0;
  size_t drained_ = 0;

  bool first_ = true;
  // Waiting for the next request of a kept-alive connection with nothing
  // of it received: the only state in which evict() closes.
  bool idle_ = false;
  bool had_buffered_ = false;
  bool expect_continue_ = false;
  bool body_failed_ = false;
};

}  // namespace corvane
