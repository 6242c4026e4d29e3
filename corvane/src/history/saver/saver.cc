#include "saver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <thread>
#include <utility>

#include "files.h"
#include "guard.h"
#include "history_file.h"
#include "stop.h"
#include "util.h"

namespace corvane {

namespace {

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr const char* NOT_REGULAR = "not a regular file";

// Whose links are followed: this process's user's and root's.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// rename without replacing: false with EEXIST when `to` exists.
bool rename_noreplace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
  constexpr unsigned NOREPLACE = 1;  // RENAME_NOREPLACE
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // A file system without the flag: the lock keeps other daemons out, so
  // looking first is enough.
  if (struct stat st {}; lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  } else if (errno != ENOENT) {
    return false;
  }
  return rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace


std::string export_history(Shared& shared) {
  TierSnapshot snapshot;
  copy_tiers(shared, snapshot);
  HistoryFileText text;
  write_history_file(snapshot, wall_now(), text);
  return text.take();
}

std::expected<HistoryRestore, std::string> import_history(Shared& shared, std::string_view text) {
  // Restored as it is read into a history of its own, which only a whole
  // file of version 1 replaces anything with.
  HistoryState staged;
  auto f = restore_history_file(text, staged, wall_now());
  if (!f) return std::unexpected("bad history file: " + f.error());
  if (f->version != 1) return std::unexpected("history file version " + std::to_string(f->version) + " not supported");
  // Bounded here, without the lock, so that only what is kept is merged
  // and counted.
  track_clients(staged);
  note_restored(staged);
  HistoryRestore got;
  got.clients_left_out = bound_client_history(staged);
  for (const auto& tier : staged.tier_series) got.series += tier.size();
  merge_tiers(shared, std::move(staged));
  return got;
}

namespace {

// The temporary file of a replacement: every write checked, the first
// failure kept. Closes the file when it goes.
class TemporaryFile : public HistoryFileSink {
 public:
  explicit TemporaryFile(int fd) : fd_(fd) {}
  ~TemporaryFile() override {
    if (fd_ >= 0) close(fd_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool write(std::string_view text) override {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed(n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool restart() override {
    if (lseek(fd_, 0, SEEK_SET) != 0 || ftruncate(fd_, 0) != 0) return failed(errno);
    return true;
  }
  // Flushes the file to the disk and closes it.
  bool finish() {
    // The data must be on the disk before the rename makes it the file:
    // after a power loss the path then holds either the old or the new
    // history, never an empty file.
    if (fsync(fd_) != 0) return failed(errno);
    const int fd = std::exchange(fd_, -1);
    if (close(fd) != 0) return failed(errno);
    return true;
  }
  // The system error text of the first failure.
  std::string error() const { return os_error_text(err_ != 0 ? err_ : EIO); }

 private:
  bool failed(int err) {
    if (err_ == 0) err_ = err;
    return false;
  }
  int fd_;
  int err_ = 0;
};

}  // namespace

std::expected<void, std::string> write_file_replacing(const std::string& path, std::string_view text) {
  return write_file_replacing(path, [&](HistoryFileSink& file) { return file.write(text); });
}

std::expected<void, std::string> write_file_replacing(const std::string& path,
                                                      const std::function<bool(HistoryFileSink&)>& produce) {
  // Renaming over a device node, a FIFO or a link would put a plain file
  // in its place (a history file given as /dev/null would replace the
  // system's /dev/null); nothing is even created beside it.
  if (struct stat st {}; lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(NOT_REGULAR));
  } else if (errno != ENOENT) {
    return std::unexpected(os_error_text(errno));
  }
  const std::string tmp = path + ".tmp";
  // The temporary file is always a new one: a link or file left at its name
  // (by an earlier failed save, or planted there) is removed, never opened,
  // so that nothing but this file is ever written or renamed over `path`.
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  TemporaryFile file(fd);
  // A failed save takes its partial file with it: on a full file system
  // (often the RAM behind /tmp) it would keep everything else out until
  // the next save.
  auto removed = [&](std::string error) {
    (void)unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  if (!produce(file) || !file.finish()) return removed(file.error());
  if (rename(tmp.c_str(), path.c_str()) != 0) return removed(os_error_text(errno));
  // Making the rename itself durable is best effort: the new file is
  // complete either way.
  int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return {};
}

std::expected<std::string, std::string> history_target(const std::string& path) {
  std::string p = path;
  // As many links in a row as the kernel follows.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // Whatever cannot be looked at is left to the read or the write to
    // report in its own words.
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (!trusted_owner(st.st_uid)) {
      return std::unexpected("symbolic link " + p + " not followed: it belongs to uid " + std::to_string(st.st_uid));
    }
    const std::string dir = directory_of(p);
    struct stat dst {};
    if (stat(dir.c_str(), &dst) != 0) return std::unexpected(os_error_text(errno));
    if (!trusted_owner(dst.st_uid)) {
      return std::unexpected("symbolic link " + p + " not followed: its directory belongs to uid " +
                             std::to_string(dst.st_uid));
    }
    const size_t room = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX;
    std::string target(room, '\0');
    ssize_t n = readlink(p.c_str(), target.data(), room);
    if (n < 0) return std::unexpected(os_error_text(errno));
    // The link was replaced by a longer one since it was looked at.
    if (static_cast<size_t>(n) >= room) continue;
    target.resize(static_cast<size_t>(n));
    p = target.starts_with('/') ? target : dir + "/" + target;
  }
  return std::unexpected(os_error_text(ELOOP));
}

std::expected<std::string, std::string> move_aside(const std::string& path, double now) {
  const long long secs = std::isfinite(now) && now > 0 ? static_cast<long long>(now) : 0;
  const std::string stem = path + ".bad-" + std::to_string(secs);
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    if (rename_noreplace(path, name)) return name;
    if (errno != EEXIST || n >= 1000) return std::unexpected(os_error_text(errno));
  }
}

HistoryFileLock::~HistoryFileLock() {
  if (fd_ >= 0) close(fd_);
}

HistoryFileLock& HistoryFileLock::operator=(HistoryFileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

HistoryFileLockResult lock_history_file(const std::string& file) {
  HistoryFileLockResult r;
  r.lock_path = file + ".lock";
  // Never through a link, never blocking on a FIFO; the file stays, as
  // removing a lock file races with the next daemon taking it.
  int fd = open(r.lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    r.error = os_error_text(errno);
    return r;
  }
  HistoryFileLock lock(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    r.error = os_error_text(errno);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.error = NOT_REGULAR;
    return r;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      r.outcome = LockOutcome::busy;
    } else {
      r.error = os_error_text(errno);
    }
    return r;
  }
  r.outcome = LockOutcome::locked;
  r.lock = std::move(lock);
  return r;
}

namespace {

// The suffix of a start event about a file that was not restored: where
// the file went, so that the next save cannot destroy it.
std::string set_aside(const std::string& target) {
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  auto copy = move_aside(target, wall_now());
  if (!copy) return "; cannot move it aside: " + copy.error();
  return "; moved aside to " + *copy;
}

}  // namespace

std::optional<HistoryFileLock> take_history_file(const std::string& path, Shared& shared, EventLog& events) {
  auto target = history_target(path);
  const std::string file = target ? *target : path;
  HistoryFileLockResult lock;
  // Only what a save may replace needs a lock: nothing is created beside a
  // device node or a FIFO (a history file given as /dev/null must not
  // leave a file in /dev).
  if (struct stat st {}; lstat(file.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT) {
    lock = lock_history_file(file);
    if (lock.outcome == LockOutcome::busy) {
      const std::string msg = "history file " + path + " is in use by another process (it holds " + lock.lock_path +
                              "); running without it";
      std::fprintf(stderr, "corvane: %s\n", msg.c_str());
      push_event(events, "warn", "system", msg);
      return std::nullopt;
    }
    if (lock.outcome == LockOutcome::failed) {
      push_event(events, "warn", "system", "cannot lock " + lock.lock_path + ": " + lock.error);
    }
  }
  if (!target) {
    push_event(events, "warn", "system", "cannot read " + path + ": " + target.error());
    return std::move(lock.lock);
  }
  // Only a regular file of a size the daemon could have written is read: a
  // FIFO would block the start and a device could be read for ever. The
  // target was judged a file, not a link: a link put there since is refused
  // rather than followed unchecked.
  auto text = read_utf8_file(*target, FileReadLimits{HISTORY_FILE_MAX_BYTES, true, true});
  if (!text) {
    if (text.error().err != ENOENT) {
      push_event(events, "warn", "system", "cannot read " + path + ": " + text.error().text + set_aside(*target));
    }
    return std::move(lock.lock);
  }
  auto restored = import_history(shared, *text);
  if (!restored) {
    push_event(events, "warn", "system",
               path + ": " + restored.error() + "; starting with an empty history" + set_aside(*target));
    return std::move(lock.lock);
  }
  std::string msg = "history restored from " + path + " (" + std::to_string(restored->series) + " series";
  if (restored->clients_left_out > 0) {
    msg += "; " + std::to_string(restored->clients_left_out) + " clients left out: at most " +
           std::to_string(MAX_CLIENT_HISTORY) + " clients' histories are kept";
  }
  push_event(events, "info", "system", msg + ")");
  return std::move(lock.lock);
}

HistorySaver::HistorySaver(std::string path, SharedHandle shared, EventLogHandle events, size_t max_bytes)
    : path_(std::move(path)), shared_(std::move(shared)), events_(std::move(events)), max_bytes_(max_bytes) {}

bool HistorySaver::save() {
  std::expected<void, std::string> written;
  std::optional<HistoryFileWrite> wrote;
  try {
    // Looked up at every save: the link may have been changed meanwhile.
    auto target = history_target(path_);
    if (target) {
      // Taken for this save only: a year of tiers is tens of MiB, which the
      // daemon need not hold between saves.
      TierSnapshot snapshot;
      copy_tiers(*shared_, snapshot);
      const double saved = wall_now();
      written = write_file_replacing(*target, [&](HistoryFileSink& file) {
        wrote = write_history_file(snapshot, saved, file, max_bytes_);
        return wrote.has_value();
      });
    } else {
      written = std::unexpected(target.error());
    }
  } catch (const std::bad_alloc&) {
    // A copy of full tiers is the largest allocation of the daemon; running
    // out of memory is a failed save, not the end of the saver.
    written = std::unexpected(os_error_text(ENOMEM));
  } catch (...) {
    // Anything else is a failed save too: the saver still owes the save
    // at the stop.
    written = std::unexpected(current_exception_text());
  }
  const bool left_out = written && wrote && wrote->series_left_out > 0;
  // The events need memory too. Without it only the telling is lost: the
  // save is what it was, and the saver goes on to the next one (and to
  // the one at the stop).
  (void)escaped_from([&] {
    if (!written) {
      std::fprintf(stderr, "corvane: cannot save history to %s: %s\n", path_.c_str(), written.error().c_str());
      if (!failed_before_) {
        push_event(*events_, "warn", "system", "cannot save history to " + path_ + ": " + written.error());
      }
    }
    if (left_out && !left_out_before_) {
      push_event(*events_, "warn", "system",
                 "history file " + path_ + ": " + std::to_string(wrote->series_left_out) +
                     " series left out to keep it within " + std::to_string(max_bytes_) +
                     " bytes, the most a start reads (the clients recorded least recently first, the band totals last)");
    }
  });
  failed_before_ = !written;
  if (written) left_out_before_ = left_out;
  return written.has_value();
}

void history_saver_loop(std::string path, SharedHandle shared, EventLogHandle events, double save_s) {
  HistorySaver saver(std::move(path), std::move(shared), std::move(events));
  double last = mono_now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool stop = STOP_REQUESTED.load(std::memory_order_acquire);
    if (!stop && mono_now() - last < save_s) continue;
    last = mono_now();
    saver.save();
    if (stop) return;
  }
}

}  // namespace corvane
