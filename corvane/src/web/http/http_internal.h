// Inside the HTTP layer: the connection state machine (http.cc) and the
// server that accepts connections and owns the event loops and workers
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
#include <deque>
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
  Core(HttpListener listener, HttpHandler handler, HttpLimits limits);
  ~Core();

  const HttpLimits limits;
  const HttpHandler handler;

  // Queues work for a worker thread.
  void offload(std::move_only_function<void()> work);
  // Counts requests held by handlers, so that run() can wait for them.
  void request_taken();
  void request_returned();
  // Called by every connection as it ends.
  void connection_ended(const std::string& peer);

  void run();
  void begin_stop();
  uint16_t port() const { return port_; }

 private:
  void wait_for_connections();
  void accept_ready();
  void worker_main();

  uint16_t port_ = 0;
  int family_ = 0;
  int protocol_ = 0;
  std::atomic<bool> stopping_{false};

  // Guards the counts below; taken by the acceptor and by ending connections.
  std::mutex conn_mu_;
  size_t connections_ = 0;
  std::unordered_map<std::string, size_t> per_peer_;
  bool accept_paused_ = false;

  std::mutex req_mu_;
  std::condition_variable req_cv_;
  size_t requests_held_ = 0;

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<std::move_only_function<void()>> work_;
  bool workers_done_ = false;
  std::vector<std::thread> workers_;

  size_t next_loop_ = 0;
  size_t active_loops_ = 1;
  // Destroyed first: the loops take the connections they still hold with
  // them, and those report back to the counts above.
  std::vector<std::unique_ptr<http_internal::Loop>> loops_;
  std::optional<boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>> acceptor_;
  std::optional<boost::asio::steady_timer> retry_;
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

 private:
  void read_head();
  void on_head(boost::system::error_code ec);
  void dispatch_request();
  void read_body_now(size_t limit, HttpBodyContinuation done);
  void finish_body(std::expected<std::string, std::string> body, HttpBodyContinuation done);
  void write(std::unique_ptr<http_internal::Outgoing> out);
  void on_written(boost::system::error_code ec);
  void send_own(unsigned status, std::string_view body = {});
  void linger_close();
  void drain();
  void close();

  void set_deadline(std::chrono::milliseconds d);
  void clear_deadline() { deadline_ = http_internal::Clock::time_point::max(); }
  void arm_timer();
  void on_timer(boost::system::error_code ec);
  // The error of a finished operation, as time-out when the deadline cut it.
  boost::system::error_code timed(boost::system::error_code ec) const;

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
  size_t drained_ = 0;

  bool first_ = true;
  bool had_buffered_ = false;
  bool expect_continue_ = false;
  bool body_failed_ = false;
};

}  // namespace corvane
