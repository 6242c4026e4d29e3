// The history file: the three history tiers as one compact JSON document,
// restored at start and written by the "history-saver" thread on a schedule
// and on a stop signal. The state mutex is held only to copy the tiers out
// or to move restored ones in, never during file work; only the saver loop
// ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "history.h"
#include "state.h"

namespace corvane {

class JsonWriter;

// One tier series laid out slot by slot: v[i] is the mean of slot start + i,
// or nothing for a slot without a point.
struct Dense {
  int64_t start = 0;
  std::vector<std::optional<double>> v;
};

struct Tier {
  std::string name;
  double secs = 0.0;
  // Keys ascend in byte order; a key read twice keeps the later value.
  std::map<std::string, Dense, std::less<>> series;
  // Written as [bucket, sum, count]; only buckets with a count.
  std::map<std::string, OpenBucket, std::less<>> open;
};

struct File {
  uint32_t version = 1;
  double saved = 0.0;  // wall clock of the save; read back, never used
  std::vector<Tier> tiers;
};

// {"start","v"}, {"name","secs","series","open"}, {"version","saved","tiers"}.
void write_json(JsonWriter& w, const Dense& d);
void write_json(JsonWriter& w, const Tier& t);
void write_json(JsonWriter& w, const File& f);

// A tier ring as consecutive slots from its oldest point's slot. A later
// point of a slot already laid out replaces it and cuts every later slot;
// a point before the start restarts the layout there (the wall clock went
// back). The layout never spans more than `capacity` slots: points that
// far behind a newer one lie beyond the tier's span and could never be
// restored, and keeping them would let one clock jump of years fill the
// file with millions of empty slots.
Dense to_dense(std::span<const TierPoint> points, uint64_t capacity);
Dense to_dense(const TierSeries& ring, uint64_t capacity);

// A flat copy of the tier data: what the saver takes under the state mutex
// and converts after releasing it. Kept between saves, its buffer is only
// written, never grown or faulted in anew, while the lock is held.
struct TierSnapshot {
  struct Series {
    size_t tier = 0;
    std::string key;
    size_t offset = 0;  // into points
    size_t size = 0;
  };
  struct Open {
    size_t tier = 0;
    std::string key;
    OpenBucket bucket;
  };
  std::vector<TierPoint> points;
  std::vector<Series> series;  // by tier, then by key
  std::vector<Open> open;      // by tier; only buckets with a count
};

// Fills `out` from `h`, reusing its buffers. Caller holds the state mutex.
void snapshot_tiers(const HistoryState& h, TierSnapshot& out);

// The three tiers in TIERS order, open-bucket sums rounded to 0.001.
std::vector<Tier> tiers_for_file(const TierSnapshot& s);
std::vector<Tier> tiers_for_file(const HistoryState& h);

// The file's compact text (no line break at the end).
std::string render_history_file(const File& f);

// Reads the text strictly: one File object (or array of its values), then
// only JSON white space. The error is the reader's description of the
// fault with its line and column.
std::expected<File, std::string> read_history_file(std::string_view text);

// Restores `f`'s tiers into `h` as of wall-clock time `now`: tiers whose
// name and step match no TIERS row are skipped, points older than their
// tier's span are left out, series without a point are not restored, open
// buckets are restored as read. Returns the number of series restored.
size_t restore_tiers(HistoryState& h, const File& f, double now);

// The file's text for the current state. Holds the state mutex only while
// it copies the tiers into `scratch`; converting and rendering happen after.
std::string export_history(Shared& shared, TierSnapshot& scratch);
std::string export_history(Shared& shared);

// Reads `text` and restores it into the shared state (the mutex is held
// only to move the restored tiers in). Returns the number of series
// restored, or "bad history file: ..." / "history file version N not
// supported"; on an error nothing is restored.
std::expected<size_t, std::string> import_history(Shared& shared, std::string_view text);

// Writes `text` to "<path>.tmp", flushes it to the disk and renames it over
// `path`, so that `path` always holds a complete file. The error is the
// system error text of the step that failed.
std::expected<void, std::string> write_file_replacing(const std::string& path, std::string_view text);

// One save after another to the same path. A failed save is printed on
// standard error every time, and recorded as a warn/system event only when
// the save before it succeeded (or it is the first).
class HistorySaver {
 public:
  HistorySaver(std::string path, SharedHandle shared, EventLogHandle events);
  // Exports and writes the file; true when it was replaced. Takes the state
  // mutex (briefly) and then the event log's mutex, never both together.
  bool save();

 private:
  std::string path_;
  SharedHandle shared_;
  EventLogHandle events_;
  bool failed_before_ = false;
  TierSnapshot scratch_;
};

// Body of the "history-saver" thread: saves every `save_s` seconds of the
// monotonic clock and, within 0.5 s of a stop request (STOP_REQUESTED), once
// more before ending the process with status 0 whatever the save did.
[[noreturn]] void history_saver_loop(std::string path, SharedHandle shared, EventLogHandle events, double save_s);

}  // namespace corvane
