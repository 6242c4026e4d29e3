// A deliberately small HTTP/1.x client over raw sockets for the tests of the
// http layer and the routes: it sends exactly the bytes it is given, so the
// tests can send malformed heads, odd methods and split bodies, and it reads
// replies framed by Content-Length or chunked encoding. Tests only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

struct HttpReply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  bool chunked = false;

  // The first header of that name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

class RawConn {
 public:
  // From a chosen local address, so that a test can play several peers
  // over loopback (any 127.x.y.z will do; an IPv6 source needs an IPv6 host
  // and the address on an interface).
  static RawConn tcp_from(int port, const char* source, const char* host = "127.0.0.1") {
    sockaddr_storage src{};
    const socklen_t len = address(source, 0, src);
    return open_tcp(port, host, [&](int fd) { return ::bind(fd, reinterpret_cast<sockaddr*>(&src), len) == 0; });
  }

  static RawConn tcp(int port, const char* host = "127.0.0.1") {
    return open_tcp(port, host, [](int) { return true; });
  }

  // With a receive buffer of about `bytes`, so that a reply larger than
  // what the kernel takes in at once waits for the test to read it.
  static RawConn tcp_with_window(int port, int bytes, const char* host = "127.0.0.1") {
    return open_tcp(port, host,
                    [&](int fd) { return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0; });
  }

  static RawConn unix_socket(const std::string& path) {
    RawConn c;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    c.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd_ >= 0 && ::connect(c.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) c.reset();
    return c;
  }

  RawConn() = default;
  RawConn(RawConn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  RawConn& operator=(RawConn&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(buf_, o.buf_);
    return *this;
  }
  ~RawConn() { reset(); }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one reply; nothing when the connection ends or the time runs out
  // first. A reply to HEAD has no body whatever its framing says.
  std::optional<HttpReply> read_reply(double timeout_s = 10.0, bool head = false) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_s));
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    HttpReply r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t eol = head_text.find("\r\n");
    r.status_line = head_text.substr(0, eol);
    if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
    size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    if (head || r.status / 100 == 1) return r;
    auto te = r.header("Transfer-Encoding");
    if (te && *te == "chunked") {
      r.chunked = true;
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        buf_.erase(0, le + 2);
        while (buf_.size() < size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        r.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
      return r;
    }
    size_t length = 0;
    if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
    while (buf_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the peer ends the connection (EOF or reset) within the time,
  // with nothing more to read.
  bool wait_closed(double timeout_s = 5.0) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_s));
    size_t before = buf_.size();
    while (fill(deadline)) {
    }
    return eof_ && buf_.size() == before;
  }

  // Whether some bytes arrive within the time (they stay buffered).
  bool readable_within(double timeout_s) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_s));
    if (!buf_.empty()) return true;
    return fill(deadline);
  }

  // Open, with nothing from the peer waiting: no bytes and no end.
  bool quiet() const {
    pollfd p{fd_, POLLIN, 0};
    return buf_.empty() && ::poll(&p, 1, 0) == 0;
  }

  const std::string& buffered() const { return buf_; }

 private:
  // An IPv4 or IPv6 address (by the text's form) and its length.
  static socklen_t address(const char* host, int port, sockaddr_storage& ss) {
    if (std::strchr(host, ':')) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, host, &a->sin6_addr);
      return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a->sin_addr);
    return sizeof *a;
  }

  template <typename Prepare>
  static RawConn open_tcp(int port, const char* host, Prepare prepare) {
    RawConn c;
    sockaddr_storage ss{};
    const socklen_t len = address(host, port, ss);
    c.fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd_ >= 0 && (!prepare(c.fd_) || ::connect(c.fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)) c.reset();
    return c;
  }

  bool fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One GET (or another method) with "Connection: close".
inline std::optional<HttpReply> http_request(RawConn conn, std::string_view method, std::string_view target,
                                             std::string_view extra_headers = {}, std::string_view body = {}) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  req += extra_headers;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!conn.ok() || !conn.send(req)) return std::nullopt;
  return conn.read_reply(30.0, method == "HEAD");
}

}  // namespace corvane::testing
