// Starts the daemon's child programs: the commands of run_command and the
// long-running iw event follower. An argument list, never a shell; standard
// input on the null device and the outputs on pipes; nothing else of the
// daemon's inherited; each child leads a process group of its own, so that
// whatever it leaves behind can be ended together with it. Never waits for
// a child to end. Every child is known from its start until it is reaped,
// so that the daemon can end them all on its way out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace corvane {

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
  bool open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

struct SpawnOptions {
  // Standard error into a pipe of its own; otherwise onto the null device.
  bool capture_stderr = true;
  // When not 0, the kernel sends the child this signal once the thread that
  // started it ends (with the daemon, for a thread that runs for its life).
  // Only the child gets it, not what it starts in turn.
  int parent_death_signal = 0;
  // Our read ends of the output pipes in non-blocking mode (the child's
  // ends stay blocking).
  bool nonblocking_reads = false;
};

struct Child {
  pid_t pid = -1;  // also the id of its process group
  Fd out;          // read end of its standard output
  Fd err;          // read end of its standard error; closed without capture_stderr
};

// Starts `program` with `args`; a program without a slash is looked up along
// PATH like the system's exec does. The environment and working directory
// are inherited; the child starts with an empty signal mask and the default
// action for SIGPIPE. Returns once the program runs, or the error number of
// whatever failed, including a failed exec (missing, not executable); no
// child is left behind then. The read ends are close-on-exec, and blocking
// unless asked otherwise. Once end_child_groups has begun it starts nothing
// and fails with ECANCELED at once; a child it did start is known to
// end_child_groups from its start.
std::expected<Child, int> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                      const SpawnOptions& options = {});

// SIGKILL to the child's whole process group; a failure is ignored. Only
// for a child not yet reaped: until then its process id cannot be reused,
// so the group cannot be someone else's.
void kill_group(pid_t pid);

// Waits for the child to end and reaps it, storing its wait status when
// asked. Returns 0, or the errno of the failed wait. The child's group is
// no longer ended by end_child_groups: it must have been ended already
// (kill_group), or the child must have ended with nothing left in it.
int reap_child(pid_t pid, int* wait_status = nullptr);

// Forgets a child that cannot be reaped (its status query failed), so that
// nothing signals its pid later.
void disown_child(pid_t pid);

// The way out of the process: SIGTERM to the process group of every child
// not yet reaped, then, once each child has ended or `grace` has passed,
// SIGKILL to every one of those groups for whatever ignored the polite
// signal or was left behind. Afterwards spawn_child starts nothing more.
// A reaper that wants to forget a child meanwhile waits, so that no group
// id can be reused while it is being signalled. Blocks for at most about
// `grace`.
void end_child_groups(std::chrono::milliseconds grace);

// Whether the child has ended, asked without blocking and without reaping
// it, so that its pid keeps naming its process group; the errno of a failed
// query. A reader of the child's output asks this rather than waiting for
// the end of the output, which anything the child left running may hold
// open for as long as it likes.
std::expected<bool, int> child_has_ended(pid_t pid);

// A descriptor that becomes readable once the child ends, so that waiting
// for that needs no periodic wake-up. Not open where the kernel has none to
// give (before Linux 5.3) or in a portable build: callers then ask
// child_has_ended now and then.
Fd open_pidfd(pid_t pid);

// How many bytes the pipe holds at most. Once the writer has ended,
// reading that much takes all it wrote, however fast anything else that
// holds the pipe keeps writing.
size_t pipe_capacity(int fd);

}  // namespace corvane
