#include "history_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <span>
#include <thread>

#include "json_writer.h"
#include "stop.h"
#include "util.h"

namespace corvane {

namespace {

std::optional<size_t> matching_tier(const Tier& t) {
  for (size_t i = 0; i < TIERS.size(); ++i) {
    if (t.name == TIERS[i].name && t.secs == TIERS[i].step) return i;
  }
  return std::nullopt;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void write_json(JsonWriter& w, const Dense& d) {
  w.begin_object();
  w.member("start", d.start);
  w.key("v");
  w.begin_array();
  for (const auto& x : d.v) {
    if (x) {
      w.number(*x);
    } else {
      w.null();
    }
  }
  w.end_array();
  w.end_object();
}

void write_json(JsonWriter& w, const Tier& t) {
  w.begin_object();
  w.member("name", t.name);
  w.member("secs", t.secs);
  w.key("series");
  w.begin_object();
  for (const auto& [key, dense] : t.series) w.member(key, dense);
  w.end_object();
  w.key("open");
  w.begin_object();
  for (const auto& [key, b] : t.open) {
    w.key(key);
    w.begin_array();
    w.integer(b.bucket);
    w.number(b.sum);
    w.uinteger(b.count);
    w.end_array();
  }
  w.end_object();
  w.end_object();
}

void write_json(JsonWriter& w, const File& f) {
  w.begin_object();
  w.member("version", f.version);
  w.member("saved", f.saved);
  w.member("tiers", f.tiers);
  w.end_object();
}

Dense to_dense(std::span<const TierPoint> points, uint64_t capacity) {
  Dense d;
  if (points.empty()) return d;
  d.start = points.front().slot;
  for (const TierPoint& p : points) {
    if (p.slot < d.start) {
      d.v.assign(1, p.v);
      d.start = p.slot;
      continue;
    }
    // Unsigned: the distance between any two slots fits.
    uint64_t rel = static_cast<uint64_t>(p.slot) - static_cast<uint64_t>(d.start);
    if (capacity > 0 && rel >= capacity) {
      // Keep only the last `capacity` slots ending at this point.
      uint64_t drop = rel - (capacity - 1);
      if (drop >= d.v.size()) {
        d.v.clear();
      } else {
        d.v.erase(d.v.begin(), d.v.begin() + static_cast<ptrdiff_t>(drop));
      }
      d.start = p.slot - static_cast<int64_t>(capacity - 1);
      rel = capacity - 1;
    }
    // Growing fills the gap with empty slots; shrinking lets a repeated or
    // earlier slot cut everything from it on.
    d.v.resize(rel);
    d.v.emplace_back(p.v);
  }
  return d;
}

Dense to_dense(const TierSeries& ring, uint64_t capacity) {
  std::vector<TierPoint> points;
  points.reserve(ring.size());
  for (const TierPoint& p : ring) points.push_back(p);
  return to_dense(points, capacity);
}

void snapshot_tiers(const HistoryState& h, TierSnapshot& out) {
  size_t total = 0;
  for (const auto& tier : h.tier_series) {
    for (const auto& entry : tier) total += entry.second.size();
  }
  out.points.clear();
  out.series.clear();
  out.open.clear();
  out.points.reserve(total);
  for (size_t i = 0; i < TIERS.size(); ++i) {
    for (const auto& [key, ring] : h.tier_series[i]) {
      out.series.push_back({i, key, out.points.size(), ring.size()});
      for (const TierPoint& p : ring) out.points.push_back(p);
    }
    for (const auto& [key, b] : h.tier_open[i]) {
      if (b.count != 0) out.open.push_back({i, key, b});
    }
  }
}

std::vector<Tier> tiers_for_file(const TierSnapshot& s) {
  std::vector<Tier> tiers(TIERS.size());
  for (size_t i = 0; i < TIERS.size(); ++i) {
    tiers[i].name = TIERS[i].name;
    tiers[i].secs = TIERS[i].step;
  }
  const std::span<const TierPoint> all(s.points);
  for (const auto& series : s.series) {
    tiers[series.tier].series.emplace_hint(tiers[series.tier].series.end(), series.key,
                                           to_dense(all.subspan(series.offset, series.size),
                                                    TIERS[series.tier].capacity));
  }
  for (const auto& open : s.open) {
    const OpenBucket& b = open.bucket;
    tiers[open.tier].open.emplace(open.key, OpenBucket{b.bucket, round_to(b.sum, 3), b.count});
  }
  return tiers;
}

std::vector<Tier> tiers_for_file(const HistoryState& h) {
  TierSnapshot s;
  snapshot_tiers(h, s);
  return tiers_for_file(s);
}

std::string render_history_file(const File& f) {
  JsonWriter w(false, 128);
  write_json(w, f);
  return w.take();
}

size_t restore_tiers(HistoryState& h, const File& f, double now) {
  size_t restored = 0;
  for (const Tier& t : f.tiers) {
    std::optional<size_t> i = matching_tier(t);
    if (!i) continue;
    const TierSpec& tdef = TIERS[*i];
    const double span = tdef.step * static_cast<double>(tdef.capacity);
    for (const auto& [key, dense] : t.series) {
      TierSeries ring;
      for (size_t k = 0; k < dense.v.size(); ++k) {
        if (!dense.v[k]) continue;
        int64_t slot = 0;
        // A slot beyond the 64-bit range has no time; such a point cannot
        // have been written by a save.
        if (__builtin_add_overflow(dense.start, static_cast<int64_t>(k), &slot)) break;
        if (now - tier_point_time(slot, tdef.step) > span) continue;
        // A tier keeps at most `capacity` points, the newest.
        ring.push_bounded(TierPoint{slot, *dense.v[k]}, tdef.capacity);
      }
      if (ring.empty()) continue;
      h.tier_series[*i].insert_or_assign(key, std::move(ring));
      ++restored;
    }
    for (const auto& [key, b] : t.open) h.tier_open[*i].insert_or_assign(key, b);
  }
  return restored;
}

std::string export_history(Shared& shared, TierSnapshot& scratch) {
  size_t want = 0;
  {
    std::lock_guard lock(shared.state_mu);
    for (const auto& tier : shared.state.tier_series) {
      for (const auto& entry : tier) want += entry.second.size();
    }
  }
  if (scratch.points.capacity() < want) {
    // Fresh pages are faulted in here, without the lock: megabytes of them
    // can take longer than the copy itself. A little room covers the
    // points that arrive before the lock is taken again.
    scratch.points.clear();
    scratch.points.resize(want + want / 16 + 64);
    scratch.points.clear();
  }
  File f;
  {
    // Copying the points is one pass of plain stores into a buffer that is
    // already there; converting and rendering the copy takes many times
    // longer and needs no lock.
    std::lock_guard lock(shared.state_mu);
    f.saved = wall_now();
    snapshot_tiers(shared.state, scratch);
  }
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
  std::lock_guard lock(shared.state_mu);
  HistoryState& h = shared.state;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    for (auto& [key, ring] : staged.tier_series[i]) h.tier_series[i].insert_or_assign(key, std::move(ring));
    for (auto& [key, b] : staged.tier_open[i]) h.tier_open[i].insert_or_assign(key, b);
  }
  return restored;
}

std::expected<void, std::string> write_file_replacing(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
    if (stop) {
      // The other threads are still running: no destructors, no atexit.
      std::fflush(nullptr);
      _exit(0);
    }
  }
}

}  // namespace corvane
