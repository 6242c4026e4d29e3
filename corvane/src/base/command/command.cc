#include "command.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "command_spawn.h"
#include "utf8.h"
#include "util.h"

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

// The signals of Linux by their names without "SIG", for C libraries that
// cannot name a signal themselves; the names are the ones glibc gives.
struct SignalName {
  int sig;
  const char* name;
};
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "HUP"},     {SIGINT, "INT"},       {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},   {SIGTRAP, "TRAP"},
    {SIGABRT, "ABRT"},   {SIGBUS, "BUS"},       {SIGFPE, "FPE"},   {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},
    {SIGSEGV, "SEGV"},   {SIGUSR2, "USR2"},     {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "STKFLT"},
#endif
#ifdef SIGEMT
    {SIGEMT, "EMT"},
#endif
    {SIGCHLD, "CHLD"},   {SIGCONT, "CONT"},     {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"},
    {SIGTTOU, "TTOU"},   {SIGURG, "URG"},       {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"}, {SIGVTALRM, "VTALRM"},
    {SIGPROF, "PROF"},   {SIGWINCH, "WINCH"},   {SIGPOLL, "POLL"}, {SIGPWR, "PWR"},   {SIGSYS, "SYS"},
};

}  // namespace

std::string_view signal_abbrev(int sig) {
#if defined(CORVANE_HAVE_SIGABBREV_NP) && !defined(CORVANE_PORTABLE)
  const char* name = sigabbrev_np(sig);
  return name != nullptr ? name : "";
#else
  for (const auto& s : kSignalNames) {
    if (s.sig == sig) return s.name;
  }
  return {};
#endif
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    if (std::string_view name = signal_abbrev(sig); !name.empty()) {
      text += " (SIG";
      text += name;
      text += ")";
    }
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status: " + std::to_string(status);
}

namespace {

using Clock = std::chrono::steady_clock;

// One output of the child, read as it comes.
struct Capture {
  Fd fd;
  std::string bytes;
  bool lost = false;  // memory ran out: the text counts as empty

  // Reads what the pipe holds now, at most about `budget` bytes; closes the
  // pipe at end of file or on a read error (what came before stays).
  void read_available(size_t budget) {
    char buf[16384];
    size_t taken = 0;
    while (fd.open() && taken < budget) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        keep(buf, static_cast<size_t>(n));
        taken += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        fd.reset();
      }
    }
  }

  void keep(const char* data, size_t n) {
    if (lost) return;
    try {
      bytes.append(data, n);
    } catch (const std::bad_alloc&) {
      lost = true;
      std::string().swap(bytes);
    }
  }

  // The bytes as text, repaired by the one UTF-8 rule; empty when lost.
  std::string text() {
    if (lost) return {};
    if (is_valid_utf8(bytes)) return std::move(bytes);
    return make_valid_utf8(bytes);
  }
};

// The reason given when the output did not fit in memory.
constexpr const char* OUTPUT_LOST = "out of memory while reading its output";

// Most bytes taken from one pipe per turn of the loop.
constexpr size_t TURN_BYTES = 64 * 1024;

// Without a pidfd the child's end is looked for this often.
constexpr std::chrono::milliseconds EXIT_CHECK_STEP{10};

int poll_timeout_ms(std::chrono::nanoseconds left, bool have_pidfd) {
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  if (!have_pidfd) ms = std::min(ms, EXIT_CHECK_STEP);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), INT_MAX));
}

}  // namespace

std::expected<std::string, std::string> run_command(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::nanoseconds limit) {
  const std::string cmdline = command_line(program, args);
  auto fail = [&](const std::string& reason) {
    return std::unexpected(cmdline + ": " + reason);
  };

  SpawnOptions options;
  options.nonblocking_reads = true;
  auto child = spawn_child(program, args, options);
  if (!child) return fail(os_error_text(child.error()));
  const pid_t pid = child->pid;
  const auto start = Clock::now();

  Capture out;
  out.fd = std::move(child->out);
  Capture err;
  err.fd = std::move(child->err);
  const Fd pidfd = open_pidfd(pid);

  // Both outputs are read while the child runs, so that it never blocks on
  // a full pipe; the loop ends with the child, not with the pipes, which
  // something it left behind may hold open for as long as it likes.
  for (;;) {
    auto ended = child_has_ended(pid);
    // The pid may no longer be ours to signal; the pipes close on return.
    if (!ended) return fail(os_error_text(ended.error()));
    if (*ended) break;
    if (Clock::now() - start > limit) {
      kill_group(pid);
      (void)reap_child(pid);
      return fail("timed out");
    }

    pollfd fds[3];
    Capture* owners[3] = {};
    nfds_t n = 0;
    for (Capture* c : {&out, &err}) {
      if (!c->fd.open()) continue;
      owners[n] = c;
      fds[n++] = pollfd{c->fd.get(), POLLIN, 0};
    }
    if (pidfd.open()) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    const int timeout = poll_timeout_ms(limit - (Clock::now() - start), pidfd.open());
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      const int e = errno;
      kill_group(pid);
      (void)reap_child(pid);
      return fail(os_error_text(e));
    }
    for (nfds_t i = 0; i < n; ++i) {
      // One pipe's worth per turn: a pipe that never runs dry must not keep
      // the loop from the other one, the child's end or the limit.
      if (owners[i] != nullptr && fds[i].revents != 0) owners[i]->read_available(TURN_BYTES);
    }
  }

  // The child has ended, so all it wrote is in the pipes. Anything it left
  // running in its group is ended first; reading one pipe's capacity then
  // takes all that is left of the child's output even if something outside
  // the group still writes.
  kill_group(pid);
  for (Capture* c : {&out, &err}) c->read_available(pipe_capacity(c->fd.get()));
  int status = 0;
  if (int e = reap_child(pid, &status); e != 0) return fail(os_error_text(e));

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // Part of an answer is no answer: the caller would take it for all.
    if (out.lost) return fail(OUTPUT_LOST);
    return out.text();
  }
  std::string err_text = err.text();
  std::string_view trimmed = trim_ws(err_text);
  if (!trimmed.empty()) return fail(std::string(trimmed));
  return fail(exit_status_text(status));
}

}  // namespace corvane
