#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http.h"
#include "util.h"

namespace corvane {

namespace {

constexpr int LISTEN_BACKLOG = 1024;

// True when connecting to the socket is refused: no process listens on it.
// A listener with a full backlog (EAGAIN) or one we may not reach is not
// stale.
bool unix_socket_is_stale(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  return rc != 0 && err == ECONNREFUSED;
}

}  // namespace

HttpListener& HttpListener::operator=(HttpListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

HttpListener::~HttpListener() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t HttpListener::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::expected<HttpListener, std::string> http_listen_tcp(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(os_error_text(errno));
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  int last_err = EADDRNOTAVAIL;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    // Lets a restarted daemon bind while old connections sit in TIME_WAIT;
    // on Linux it never lets two listeners share a port.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, LISTEN_BACKLOG) == 0) {
      ::freeaddrinfo(res);
      return HttpListener(fd);
    }
    last_err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return std::unexpected(os_error_text(last_err));
}

std::expected<HttpListener, std::string> http_listen_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return std::unexpected(os_error_text(ENOENT));
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(os_error_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Only a socket nobody listens on is left over from an earlier run; the
  // bind below then fails for anything else that is there.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && unix_socket_is_stale(addr)) ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  return HttpListener(fd);
}

}  // namespace corvane
