#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "guard.h"
#include "http.h"
#include "http_internal.h"
#include "named_thread.h"
#include "util.h"

namespace corvane {

namespace net = boost::asio;
using boost::system::error_code;
using http_internal::Loop;

namespace {

// While the process is out of descriptors or memory, or a run of failed
// connections goes on, accepting waits this long before it tries again.
constexpr std::chrono::milliseconds ACCEPT_RETRY{50};
// Failed connections in a row that are retried at once.
constexpr size_t TRANSIENT_ERRORS_IN_A_ROW = 64;

// A loop per CPU keeps every CPU busy under load; beyond four, more loops
// mostly add contention on a router's few cores.
size_t default_io_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cpus = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  return std::clamp<size_t>(cpus, 1, 4);
}

// accept4 reports errors of the connection it was about to return, which
// is then gone (accept(2) asks TCP servers to treat the network errors
// like EAGAIN and try again), and errors of the moment; anything else is a
// fault of the listening socket itself.
enum class AcceptError { kRetry, kPause, kFatal };

AcceptError classify_accept_error(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPERM:  // a firewall refused the connection
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
      return AcceptError::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // Connections ending elsewhere free descriptors and memory again.
      return AcceptError::kPause;
    default:
      return AcceptError::kFatal;
  }
}

bool listener_has_pending(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

std::string http_peer_key(const sockaddr_storage& ss, bool cap_loopback) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    if (!cap_loopback && (ntohl(a.s_addr) >> 24) == 127) return {};
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      // An IPv4 client of a dual-stack listener is the same peer as over
      // an IPv4 listener.
      if (!cap_loopback && a.s6_addr[12] == 127) return {};
      return std::string(reinterpret_cast<const char*>(a.s6_addr + 12), 4);
    }
    if (!cap_loopback && IN6_IS_ADDR_LOOPBACK(&a)) return {};
    // A host may take any number of addresses from its /64 (privacy
    // addresses do so all the time), so the /64 is what tells hosts apart.
    return std::string(reinterpret_cast<const char*>(a.s6_addr), 8);
  }
  return {};
}

HttpServer::Core::Core(HttpListener listener, HttpHandler h, HttpLimits l, HttpReport r)
    : limits(std::move(l)), handler(std::move(h)), report_(std::move(r)) {
  port_ = listener.local_port();
  const size_t loops = limits.io_threads > 0 ? limits.io_threads : default_io_threads();
  for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
  acceptor_.emplace(loops_[0]->ioc);
  retry_.emplace(loops_[0]->ioc);

  const int fd = listener.release();
  if (fd < 0) return;
  socklen_t len = sizeof family_;
  ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family_, &len);
  len = sizeof protocol_;
  ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol_, &len);
  // accept4() below must come back empty-handed rather than wait.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  error_code ec;
  acceptor_->assign(net::generic::stream_protocol(family_, protocol_), fd, ec);
  if (ec) ::close(fd);
}

HttpServer::Core::~Core() {
  stopping_ = true;
  retry_.reset();
  acceptor_.reset();
  loops_.clear();
}

// What escapes a handler comes out of run(); the loop reports it and runs
// on, since the other connections it serves are unharmed. On the first
// loop it may have cut accepting short (a wait not armed for want of
// memory): accepting is taken up again, after a pause while even that
// fails.
void HttpServer::Core::run_loop(size_t index) {
  for (;;) {
    auto escaped = escaped_from([&] { loops_[index]->ioc.run(); });
    if (!escaped || stopping_) return;
    report("HTTP event loop failed: ", *escaped);
    while (index == 0 && !stopping_ && escaped_from([&] { accept_ready(); })) {
      std::this_thread::sleep_for(ACCEPT_RETRY);
    }
  }
}

std::expected<void, std::string> HttpServer::Core::run() {
  if (!acceptor_->is_open()) return std::unexpected(std::string("no listening socket"));
  std::vector<std::thread> io;
  for (size_t i = 1; i < loops_.size(); ++i) {
    auto loop = spawn_thread("http-loop", [this, i] { run_loop(i); });
    // Connections go only to loops that run.
    if (!loop) break;
    io.push_back(std::move(*loop));
  }
  active_loops_ = 1 + io.size();

  net::post(loops_[0]->ioc, [this] { accept_ready(); });
  run_loop(0);
  begin_stop();
  for (auto& t : io) t.join();

  // Requests that left the loops (on threads of the handler's own) still
  // reach their connections; let them finish before anything goes away.
  {
    std::unique_lock<std::mutex> lock(req_mu_);
    req_cv_.wait(lock, [&] { return requests_held_ == 0; });
  }
  if (!failure_.empty()) return std::unexpected(failure_);
  return {};
}

void HttpServer::Core::begin_stop() {
  stopping_ = true;
  for (auto& loop : loops_) loop->ioc.stop();
}

void HttpServer::Core::fail(int err) {
  failure_ = os_error_text(err);
  begin_stop();
}

// Runs on the first loop only. It takes every waiting connection before it
// waits again: the loop's own thread is the only one that reads readiness
// events, so none can slip past between the last accept4() and the wait.
void HttpServer::Core::accept_ready() {
  const size_t max_connections = std::max<size_t>(1, limits.max_connections);
  for (;;) {
    if (stopping_) return;
    bool at_cap;
    {
      std::lock_guard<std::mutex> lock(conn_mu_);
      at_cap = connections_ >= max_connections;
      if (at_cap) accept_paused_ = true;
    }
    if (at_cap) {
      // Room is made once a connection is actually waiting.
      wait_for_connections();
      return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd =
        ::accept4(acceptor_->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        transient_errors_ = 0;
        wait_for_connections();
        return;
      }
      const AcceptError kind = classify_accept_error(err);
      if (kind == AcceptError::kFatal) {
        fail(err);
        return;
      }
      if (kind == AcceptError::kRetry && ++transient_errors_ < TRANSIENT_ERRORS_IN_A_ROW) continue;
      transient_errors_ = 0;
      retry_->expires_after(ACCEPT_RETRY);
      retry_->async_wait([this](error_code ec) {
        if (!ec) accept_ready();
      });
      return;
    }
    transient_errors_ = 0;
    // A connection that cannot be set up (no memory for it) is closed; it
    // costs nothing more, and accepting goes on.
    if (auto escaped = escaped_from([&] { take_connection(fd, ss); })) {
      report("HTTP connection failed: ", *escaped);
    }
  }
}

// Until a connection object holds the descriptor and its counts, this
// does: whatever fails on the way closes the one and gives back the other.
void HttpServer::Core::take_connection(int fd, const sockaddr_storage& ss) {
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } owned{fd};
  std::string peer = http_peer_key(ss, limits.cap_loopback);
  bool admitted = true;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    if (!peer.empty() && limits.max_per_peer > 0) {
      size_t& held = per_peer_[peer];
      if (held >= limits.max_per_peer) {
        admitted = false;
      } else {
        ++held;
      }
    }
    if (admitted) ++connections_;
  }
  if (!admitted) return;
  struct Counted {
    Core& core;
    const std::string& peer;
    bool held = true;
    ~Counted() {
      if (held) core.connection_ended(peer);
    }
  } counted{*this, peer};
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on Unix sockets

  Loop& loop = *loops_[next_loop_++ % active_loops_];
  http_internal::Socket socket(loop.ioc);
  error_code ec;
  socket.assign(net::generic::stream_protocol(family_, protocol_), fd, ec);
  if (ec) return;
  owned.fd = -1;  // the socket's now
  // From here the connection's end gives its counts back, even when it
  // never gets to run.
  auto conn = std::make_shared<HttpConnection>(*this, std::move(socket), std::string(peer));
  counted.held = false;
  net::post(loop.ioc, [conn] { conn->start(); });
}

void HttpServer::Core::wait_for_connections() {
  if (waiting_readable_) return;
  // Marked only once the wait is armed: should arming fail, the next
  // attempt arms it.
  acceptor_->async_wait(net::socket_base::wait_read, [this](error_code ec) {
    waiting_readable_ = false;
    if (ec == net::error::operation_aborted || stopping_) return;
    bool paused;
    {
      std::lock_guard<std::mutex> lock(conn_mu_);
      paused = accept_paused_;
    }
    if (paused) {
      make_room();
    } else {
      accept_ready();
    }
  });
  waiting_readable_ = true;
}

// Runs on the first loop. Only a connection actually waiting in the
// backlog makes an idle one go, one at a time: its end resumes accepting.
void HttpServer::Core::make_room() {
  if (stopping_) return;
  std::shared_ptr<HttpConnection> victim;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    if (!accept_paused_) {
      net::post(loops_[0]->ioc, [this] { accept_ready(); });
      return;
    }
    if (evicting_) return;
    if (!listener_has_pending(acceptor_->native_handle())) {
      // Whoever was waiting gave up; wait for the next one.
      room_wanted_ = false;
      net::post(loops_[0]->ioc, [this] { wait_for_connections(); });
      return;
    }
    if (idle_head_ == nullptr) {
      // Every connection is busy: the next one to fall idle goes.
      room_wanted_ = true;
      return;
    }
    HttpConnection& oldest = *idle_head_;
    unlink_idle(oldest);
    evicting_ = true;
    // Empty for a connection whose last owner is letting it go: its end
    // makes the room by itself.
    victim = oldest.weak_from_this().lock();
  }
  if (victim) victim->post_evict();
}

void HttpServer::Core::eviction_missed() {
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    evicting_ = false;
  }
  if (!stopping_) net::post(loops_[0]->ioc, [this] { make_room(); });
}

void HttpServer::Core::idle_began(HttpConnection& conn) {
  bool wanted = false;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    conn.idle_prev_ = idle_tail_;
    conn.idle_next_ = nullptr;
    (idle_tail_ != nullptr ? idle_tail_->idle_next_ : idle_head_) = &conn;
    idle_tail_ = &conn;
    conn.idle_listed_ = true;
    wanted = room_wanted_;
    room_wanted_ = false;
  }
  if (wanted && !stopping_) net::post(loops_[0]->ioc, [this] { make_room(); });
}

void HttpServer::Core::idle_ended(HttpConnection& conn) {
  std::lock_guard<std::mutex> lock(conn_mu_);
  if (conn.idle_listed_) unlink_idle(conn);
}

void HttpServer::Core::unlink_idle(HttpConnection& conn) {
  (conn.idle_prev_ != nullptr ? conn.idle_prev_->idle_next_ : idle_head_) = conn.idle_next_;
  (conn.idle_next_ != nullptr ? conn.idle_next_->idle_prev_ : idle_tail_) = conn.idle_prev_;
  conn.idle_prev_ = conn.idle_next_ = nullptr;
  conn.idle_listed_ = false;
}

void HttpServer::Core::connection_ended(const std::string& peer) {
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    --connections_;
    // Whichever connection ended, its slot is the room an eviction was for.
    evicting_ = false;
    if (!peer.empty()) {
      auto it = per_peer_.find(peer);
      if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    }
    if (accept_paused_ && connections_ < std::max<size_t>(1, limits.max_connections)) {
      accept_paused_ = false;
      room_wanted_ = false;
      resume = true;
    }
  }
  if (resume && !stopping_) net::post(loops_[0]->ioc, [this] { accept_ready(); });
}

void HttpServer::Core::request_taken() {
  std::lock_guard<std::mutex> lock(req_mu_);
  ++requests_held_;
}

void HttpServer::Core::request_returned() {
  std::lock_guard<std::mutex> lock(req_mu_);
  if (--requests_held_ == 0) req_cv_.notify_all();
}

HttpServer::HttpServer(HttpListener listener, HttpHandler handler, HttpLimits limits, HttpReport report)
    : core_(std::make_unique<Core>(std::move(listener), std::move(handler), std::move(limits), std::move(report))) {}

HttpServer::~HttpServer() = default;

std::expected<void, std::string> HttpServer::run() { return core_->run(); }

void HttpServer::stop() { core_->begin_stop(); }

uint16_t HttpServer::local_port() const { return core_->port(); }

}  // namespace corvane
