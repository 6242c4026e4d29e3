#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utf8.h"
#include "util.h"

namespace corvane {
namespace {

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<FileReadError> system_error(int err) { return std::unexpected(FileReadError{err, os_error_text(err)}); }

}  // namespace

std::expected<std::string, FileReadError> read_whole_file(const std::string& path, const FileReadLimits& limits) {
  // Non-blocking, so that opening a FIFO without a writer returns at once;
  // it is refused below, and a regular file reads the same either way.
  const int flags = O_RDONLY | O_CLOEXEC | (limits.regular_only ? O_NONBLOCK : 0) | (limits.no_follow ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return system_error(errno);
  size_t expected = 0;
  if (limits.regular_only) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return system_error(errno);
    // A directory fails the way reading it would.
    if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{0, "not a regular file"});
    expected = static_cast<size_t>(st.st_size);
  }
  const auto too_large = [&] {
    return std::unexpected(FileReadError{EFBIG, "larger than " + std::to_string(limits.max_bytes) + " bytes"});
  };
  if (expected > limits.max_bytes) return too_large();
  std::string data;
  data.reserve(expected);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (static_cast<size_t>(n) > limits.max_bytes - data.size()) return too_large();
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return system_error(errno);
    }
  }
  return data;
}

std::expected<std::string, FileReadError> read_utf8_file(const std::string& path, const FileReadLimits& limits) {
  auto data = read_whole_file(path, limits);
  if (data && !is_valid_utf8(*data)) return std::unexpected(FileReadError{0, "stream did not contain valid UTF-8"});
  return data;
}

}  // namespace corvane
