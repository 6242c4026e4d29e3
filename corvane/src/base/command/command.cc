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

// Reads what the pipe holds now, at most about `budget` bytes, handing each
// piece to `keep`; closes the pipe at end of file or on a read error (what
// came before stays).
template <typename Keep>
void read_available(Fd& fd, size_t budget, Keep&& keep) {
  char buf[16384];
  size_t taken = 0;
  while (fd.open() && taken < budget) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      keep(std::string_view(buf, static_cast<size_t>(n)));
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

// The bytes as text, repaired by the one UTF-8 rule.
std::string as_text(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  return make_valid_utf8(bytes);
}

// Standard output, kept whole up to OUTPUT_MAX bytes.
struct OutputCapture {
  Fd fd;
  std::string bytes;
  bool lost = false;  // memory ran out: the text counts as empty
  bool over = false;  // more than OUTPUT_MAX came

  void read(size_t budget) {
    read_available(fd, budget, [this](std::string_view piece) { keep(piece); });
  }

  void keep(std::string_view piece) {
    if (lost || over) return;
    if (piece.size() > OUTPUT_MAX - bytes.size()) {
      over = true;
      std::string().swap(bytes);
      return;
    }
    try {
      bytes.append(piece);
    } catch (const std::bad_alloc&) {
      lost = true;
      std::string().swap(bytes);
    }
  }
};

// Standard error, of which only the start and the end are kept: it matters
// only in a failure text, and a tool that fails loudly on every poll must
// not cost the daemon its output's size each time.
struct ErrorCapture {
  Fd fd;
  TextEnds ends{ERROR_TEXT_MAX};

  void read(size_t budget) {
    read_available(fd, budget, [this](std::string_view piece) { ends.append(piece); });
  }
};

// The reason given when the output did not fit in memory.
constexpr const char* OUTPUT_LOST = "out of memory while reading its output";

// The reason given for a program asked for once the children are being
// ended on the way out.
constexpr const char* NOT_STARTED_AT_STOP = "not started: the daemon is stopping";

// The reason given when the output passed OUTPUT_MAX.
std::string output_over_text() { return "output larger than " + std::to_string(OUTPUT_MAX >> 20) + " MiB"; }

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

std::expected<std::string, CommandFailure> run_command_detailed(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                std::chrono::nanoseconds limit) {
  const std::string cmdline = command_line(program, args);
  auto fail = [&](const std::string& reason, bool timed_out = false) {
    return std::unexpected(CommandFailure{cmdline + ": " + reason, timed_out});
  };

  SpawnOptions options;
  options.nonblocking_reads = true;
  auto child = spawn_child(program, args, options);
  if (!child && child.error() == ECANCELED) return fail(NOT_STARTED_AT_STOP);
  if (!child) return fail(os_error_text(child.error()));
  const pid_t pid = child->pid;
  const auto start = Clock::now();

  OutputCapture out;
  out.fd = std::move(child->out);
  ErrorCapture err;
  err.fd = std::move(child->err);
  const Fd pidfd = open_pidfd(pid);

  // Both outputs are read while the child runs, so that it never blocks on
  // a full pipe; the loop ends with the child, not with the pipes, which
  // something it left behind may hold open for as long as it likes.
  for (;;) {
    auto ended = child_has_ended(pid);
    if (!ended) {
      // The pid may no longer be ours to signal; the pipes close on return.
      disown_child(pid);
      return fail(os_error_text(ended.error()));
    }
    if (*ended) break;
    if (Clock::now() - start > limit) {
      kill_group(pid);
      (void)reap_child(pid);
      return fail("timed out", true);
    }

    pollfd fds[3];
    nfds_t n = 0;
    int out_at = -1, err_at = -1;  // where each pipe is in fds, if open
    if (out.fd.open()) {
      out_at = static_cast<int>(n);
      fds[n++] = pollfd{out.fd.get(), POLLIN, 0};
    }
    if (err.fd.open()) {
      err_at = static_cast<int>(n);
      fds[n++] = pollfd{err.fd.get(), POLLIN, 0};
    }
    if (pidfd.open()) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    const int timeout = poll_timeout_ms(limit - (Clock::now() - start), pidfd.open());
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      const int e = errno;
      kill_group(pid);
      (void)reap_child(pid);
      return fail(os_error_text(e));
    }
    // One pipe's worth per turn: a pipe that never runs dry must not keep
    // the loop from the other one, the child's end or the limit.
    if (out_at >= 0 && fds[out_at].revents != 0) out.read(TURN_BYTES);
    if (err_at >= 0 && fds[err_at].revents != 0) err.read(TURN_BYTES);
    if (out.over) {
      // Whatever a listing of this size would be, it is not one.
      kill_group(pid);
      (void)reap_child(pid);
      return fail(output_over_text());
    }
  }

  // The child has ended, so all it wrote is in the pipes. Anything it left
  // running in its group is ended first; reading one pipe's capacity then
  // takes all that is left of the child's output even if something outside
  // the group still writes.
  kill_group(pid);
  out.read(pipe_capacity(out.fd.get()));
  err.read(pipe_capacity(err.fd.get()));
  int status = 0;
  if (int e = reap_child(pid, &status); e != 0) return fail(os_error_text(e));

  if (out.over) return fail(output_over_text());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // Part of an answer is no answer: the caller would take it for all.
    if (out.lost) return fail(OUTPUT_LOST);
    return as_text(std::move(out.bytes));
  }
  std::string err_text = as_text(err.ends.take());
  std::string_view trimmed = trim_ws(err_text);
  if (!trimmed.empty()) return fail(std::string(trimmed));
  return fail(exit_status_text(status));
}

std::expected<std::string, std::string> run_command(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::nanoseconds limit) {
  auto run = run_command_detailed(program, args, limit);
  if (!run) return std::unexpected(std::move(run.error().text));
  return std::move(*run);
}

}  // namespace corvane
