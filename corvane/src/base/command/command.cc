#include "command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "utf8.h"
#include "util.h"

extern char** environ;

namespace corvane {

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  line.push_back(' ');
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += args[i];
  }
  return line;
}

namespace {

// Owns one descriptor; closes it on destruction unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The state of one pipe reader. Shared between the reader thread and the
// caller, so that a reader left behind after a time-out never touches memory
// the caller has already freed.
struct PipeReader {
  Fd fd;
  std::string bytes;  // written only by the reader thread until it ends
};

void read_to_end(const std::shared_ptr<PipeReader>& r) {
  constexpr size_t kChunk = 64 * 1024;
  try {
    for (;;) {
      size_t old = r->bytes.size();
      r->bytes.resize(old + kChunk);
      ssize_t n = ::read(r->fd.get(), r->bytes.data() + old, kChunk);
      if (n < 0 && errno == EINTR) {
        r->bytes.resize(old);
        continue;
      }
      r->bytes.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n <= 0) break;  // end of file, or a read error: keep what came before
    }
  } catch (...) {
    // Out of memory: the text counts as empty.
    r->bytes.clear();
  }
  r->fd.reset();
}

std::string text_of(PipeReader& r) {
  if (!is_valid_utf8(r.bytes)) return {};
  return std::move(r.bytes);
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  if (abbrev == nullptr) return {};
  return std::string(" (SIG") + abbrev + ")";
}

}  // namespace

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig) + signal_name(sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status: " + std::to_string(status);
}

namespace {

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Moves a new descriptor above 0-2: with one of the standard descriptors
// closed in the daemon, a pipe could otherwise get its number and be
// overwritten by the child's own redirections.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct Spawned {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

// Starts the program with stdin on the null device and both outputs on fresh
// pipes. Every descriptor is created close-on-exec so that a command started
// concurrently in another thread never inherits our pipe ends (it would hold
// them open and hide our end of file). Returns the errno on failure,
// including the one of a failed exec.
std::expected<Spawned, int> spawn(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd out_r(above_stdio(out[0])), out_w(above_stdio(out[1]));
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd err_r(above_stdio(err[0])), err_w(above_stdio(err[1]));
  Fd null_fd(above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (null_fd.get() < 0) return std::unexpected(errno);
  for (const Fd* fd : {&out_r, &out_w, &err_r, &err_w}) {
    if (fd->get() < 0) return std::unexpected(EMFILE);
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  if (int e = posix_spawn_file_actions_init(&fa); e != 0) return std::unexpected(e);
  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return std::unexpected(e);
  }
  // dup2 onto 0/1/2 clears close-on-exec on the copies (also when a pipe end
  // already has that number); everything else from 3 up is closed, so the
  // child holds no descriptor of the daemon's.
  int e = posix_spawn_file_actions_adddup2(&fa, null_fd.get(), 0);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The daemon ignores SIGPIPE and its threads may block signals; the child
  // starts with the default SIGPIPE action and an empty mask.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &empty);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (e == 0) e = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) return std::unexpected(e);

  Spawned s;
  s.pid = pid;
  s.out = std::move(out_r);
  s.err = std::move(err_r);
  return s;
}

}  // namespace

std::expected<std::string, std::string> run_command(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::nanoseconds limit) {
  const std::string cmdline = command_line(program, args);
  auto fail = [&](const std::string& reason) {
    return std::unexpected(cmdline + ": " + reason);
  };

  // Allocated before the child exists, so that nothing can fail between its
  // start and the readers taking over its pipes.
  auto out = std::make_shared<PipeReader>();
  auto err = std::make_shared<PipeReader>();
  auto spawned = spawn(program, args);
  if (!spawned) return fail(os_error_text(spawned.error()));
  const pid_t pid = spawned->pid;

  out->fd = std::move(spawned->out);
  err->fd = std::move(spawned->err);
  std::thread out_thread, err_thread;
  try {
    out_thread = std::thread([out] { read_to_end(out); });
    err_thread = std::thread([err] { read_to_end(err); });
  } catch (const std::system_error& ex) {
    // No reader for one of the pipes: the child could block on it, so it
    // is stopped rather than left running unobserved.
    kill_and_reap(pid);
    if (out_thread.joinable()) out_thread.detach();
    return fail(os_error_text(ex.code().value()));
  }

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      out_thread.detach();
      err_thread.detach();
      return fail(os_error_text(e));
    }
    if (r == pid) {
      out_thread.join();
      err_thread.join();
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text_of(*out);
      std::string err_text = text_of(*err);
      std::string_view trimmed = trim_ws(err_text);
      if (!trimmed.empty()) return fail(std::string(trimmed));
      return fail(exit_status_text(status));
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      kill_and_reap(pid);
      // Readers end on their own at end of file (a grandchild may still hold
      // the pipe); what they read is dropped with their last reference.
      out_thread.detach();
      err_thread.detach();
      return fail("timed out");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace corvane
