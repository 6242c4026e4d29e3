#include "saver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>
#include <utility>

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

}  // namespace

std::string export_history(Shared& shared, TierSnapshot& scratch) {
  copy_tiers(shared, scratch);
  File f;
  f.saved = wall_now();
  f.tiers = tiers_for_file(scratch);
  return render_history_file(f);
}

std::string export_history(Shared& shared) {
  TierSnapshot scratch;
  return export_history(shared, scratch);
}

std::expected<size_t, std::string> import_history(Shared& shared, std::string_view text) {
  auto f = read_history_file(text);
  if (!f) return std::unexpected("bad history file: " + f.error());
  if (f->version != 1) return std::unexpected("history file version " + std::to_string(f->version) + " not supported");
  const double now = wall_now();
  HistoryState staged;
  size_t restored = restore_tiers(staged, *f, now);
  merge_tiers(shared, std::move(staged));
  return restored;
}

std::expected<void, std::string> write_file_replacing(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  // The temporary file is always a new one: a link or file left at its name
  // (by an earlier failed save, or planted there) is removed, never opened,
  // so that nothing but this file is ever written or renamed over `path`.
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      close(fd);
      return std::unexpected(os_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on the disk before the rename makes it the file: after
  // a power loss the path then holds either the old or the new history,
  // never an empty file.
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    return std::unexpected(os_error_text(err));
  }
  if (close(fd) != 0) return std::unexpected(os_error_text(errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(os_error_text(errno));
  // Making the rename itself durable is best effort: the new file is
  // complete either way.
  int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return {};
}

HistorySaver::HistorySaver(std::string path, SharedHandle shared, EventLogHandle events)
    : path_(std::move(path)), shared_(std::move(shared)), events_(std::move(events)) {}

bool HistorySaver::save() {
  std::expected<void, std::string> written;
  try {
    written = write_file_replacing(path_, export_history(*shared_, scratch_));
  } catch (const std::bad_alloc&) {
    // A copy of full tiers is the largest allocation of the daemon; running
    // out of memory is a failed save, not the end of the saver.
    written = std::unexpected(os_error_text(ENOMEM));
  }
  if (!written) {
    std::fprintf(stderr, "corvane: cannot save history to %s: %s\n", path_.c_str(), written.error().c_str());
    if (!failed_before_) {
      push_event(*events_, "warn", "system", "cannot save history to " + path_ + ": " + written.error());
    }
  }
  failed_before_ = !written;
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
