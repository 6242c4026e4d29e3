#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "http.h"
#include "http_internal.h"
#include "named_thread.h"

namespace corvane {

namespace net = boost::asio;
using boost::system::error_code;
using http_internal::Loop;

namespace {

// While the process is out of descriptors or memory, accepting waits this
// long before it tries again.
constexpr std::chrono::milliseconds ACCEPT_RETRY{50};

// The key a peer's connections are counted under: its address bytes, or
// nothing for a peer without an address to tell it apart (a Unix-socket
// peer, and a loopback peer unless loopback is capped too).
std::string peer_key(const sockaddr_storage& ss, bool cap_loopback) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    if (!cap_loopback && (ntohl(a.s_addr) >> 24) == 127) return {};
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    const bool loopback = IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    if (!cap_loopback && loopback) return {};
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  return {};
}

// A loop per CPU keeps every CPU busy under load; beyond four, more loops
// mostly add contention on a router's few cores.
size_t default_io_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cpus = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  return std::clamp<size_t>(cpus, 1, 4);
}

}  // namespace

HttpServer::Core::Core(HttpListener listener, HttpHandler h, HttpLimits l)
    : limits(std::move(l)), handler(std::move(h)) {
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

void HttpServer::Core::run() {
  if (!acceptor_->is_open()) return;
  {
    std::lock_guard<std::mutex> lock(work_mu_);
    for (size_t i = 0; i < std::max<size_t>(1, limits.workers); ++i) {
      auto worker = spawn_thread(nullptr, [this] { worker_main(); });
      // Fewer workers; with none, offloaded work runs where it is offered.
      if (!worker) break;
      workers_.push_back(std::move(*worker));
    }
  }
  std::vector<std::thread> io;
  for (size_t i = 1; i < loops_.size(); ++i) {
    auto loop = spawn_thread(nullptr, [this, i] { loops_[i]->ioc.run(); });
    // Connections go only to loops that run.
    if (!loop) break;
    io.push_back(std::move(*loop));
  }
  active_loops_ = 1 + io.size();

  net::post(loops_[0]->ioc, [this] { accept_ready(); });
  loops_[0]->ioc.run();
  begin_stop();
  for (auto& t : io) t.join();

  // Requests that left the loops (on workers or threads of their own) still
  // reach their connections; let them finish before anything goes away.
  {
    std::unique_lock<std::mutex> lock(req_mu_);
    req_cv_.wait(lock, [&] { return requests_held_ == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(work_mu_);
    workers_done_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void HttpServer::Core::begin_stop() {
  stopping_ = true;
  for (auto& loop : loops_) loop->ioc.stop();
}

// Runs on the first loop only. It takes every waiting connection before it
// waits again: the loop's own thread is the only one that reads readiness
// events, so none can slip past between the last accept4() and the wait.
void HttpServer::Core::accept_ready() {
  const size_t max_connections = std::max<size_t>(1, limits.max_connections);
  for (;;) {
    if (stopping_) return;
    {
      std::lock_guard<std::mutex> lock(conn_mu_);
      if (connections_ >= max_connections) {
        // The rest wait in the listen backlog until a connection ends.
        accept_paused_ = true;
        return;
      }
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd =
        ::accept4(acceptor_->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
          wait_for_connections();
          return;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory for a moment: connections ending
          // elsewhere free them again.
          retry_->expires_after(ACCEPT_RETRY);
          retry_->async_wait([this](error_code ec) {
            if (!ec) accept_ready();
          });
          return;
        default:
          begin_stop();
          return;
      }
    }

    std::string peer = peer_key(ss, limits.cap_loopback);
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
    if (!admitted) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on Unix sockets

    Loop& loop = *loops_[next_loop_++ % active_loops_];
    http_internal::Socket socket(loop.ioc);
    error_code ec;
    socket.assign(net::generic::stream_protocol(family_, protocol_), fd, ec);
    if (ec) ::close(fd);
    // From here the connection's end gives its counts back, even when it
    // never gets to run.
    auto conn = std::make_shared<HttpConnection>(*this, std::move(socket), std::move(peer));
    if (!ec) net::post(loop.ioc, [conn] { conn->start(); });
  }
}

void HttpServer::Core::wait_for_connections() {
  acceptor_->async_wait(net::socket_base::wait_read, [this](error_code ec) {
    if (ec == net::error::operation_aborted) return;
    accept_ready();
  });
}

void HttpServer::Core::connection_ended(const std::string& peer) {
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    --connections_;
    if (!peer.empty()) {
      auto it = per_peer_.find(peer);
      if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    }
    if (accept_paused_ && connections_ < std::max<size_t>(1, limits.max_connections)) {
      accept_paused_ = false;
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

void HttpServer::Core::offload(std::move_only_function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(work_mu_);
    if (!workers_.empty()) {
      work_.push_back(std::move(work));
      work = nullptr;
    }
  }
  if (work) {
    work();
  } else {
    work_cv_.notify_one();
  }
}

void HttpServer::Core::worker_main() {
  for (;;) {
    std::move_only_function<void()> work;
    {
      std::unique_lock<std::mutex> lock(work_mu_);
      work_cv_.wait(lock, [&] { return workers_done_ || !work_.empty(); });
      if (work_.empty()) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    try {
      work();
    } catch (...) {
      // The request inside was dropped, which answered it.
    }
  }
}

HttpServer::HttpServer(HttpListener listener, HttpHandler handler, HttpLimits limits)
    : core_(std::make_unique<Core>(std::move(listener), std::move(handler), std::move(limits))) {}

HttpServer::~HttpServer() = default;

void HttpServer::run() { core_->run(); }

void HttpServer::stop() { core_->begin_stop(); }

uint16_t HttpServer::local_port() const { return core_->port(); }

}  // namespace corvane
