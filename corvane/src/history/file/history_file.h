// The history file: the three history tiers as one compact JSON document,
// its strict reader and the restore of what it holds into a history. Pure:
// nothing here touches the shared state, a file or a clock.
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

#include "history.h"

namespace corvane {

// The largest history file that is read. Far above what the daemon writes:
// the tiers of the band totals, the channels and the clients whose series
// are kept, every slot filled, come to a few tens of MiB at most.
inline constexpr size_t HISTORY_FILE_MAX_BYTES = size_t{64} << 20;

class JsonWriter;

// One tier series laid out slot by slot: v[i] is the mean of slot start + i,
// or nothing for a slot without a point.
struct Dense {
  int64_t start = 0;
  std::vector<std::optional<double>> v;
  // The seconds each slot's mean stands for (TierSeries), beside v, with
  // nothing where that is not known. Written as "cover" only when some
  // slot's is known, and optional when read, so that files written before
  // and after it was kept are read by either reader.
  std::vector<std::optional<double>> cover = {};
};

struct Tier {
  std::string name;
  double secs = 0.0;
  // Keys ascend in byte order; a key read twice keeps the later value.
  std::map<std::string, Dense, std::less<>> series;
  // Written as [bucket, sum, count]; only buckets with a count.
  std::map<std::string, OpenBucket, std::less<>> open;
  // The seconds of the open buckets whose seconds are known, by key;
  // optional like Dense::cover (the three values of "open" are fixed).
  std::map<std::string, double, std::less<>> open_cover = {};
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
// The same with the seconds of each point (`covers` beside `points`).
Dense to_dense(std::span<const TierPoint> points, std::span<const Cover> covers, uint64_t capacity);
Dense to_dense(const TierSeries& ring, uint64_t capacity);

// The three tiers in TIERS order, open-bucket sums rounded to 0.001.
std::vector<Tier> tiers_for_file(const TierSnapshot& s);
std::vector<Tier> tiers_for_file(const HistoryState& h);

// The file's compact text (no line break at the end).
std::string render_history_file(const File& f);

// Reads the text strictly: one File object (or array of its values), then
// only JSON white space. The error is the reader's description of the
// fault with its line and column. A series longer than its tier's capacity
// is no fault: its newest slots, as many as the tier holds, are read (the
// largest capacity of any tier where the series comes before the tier's
// name and step).
std::expected<File, std::string> read_history_file(std::string_view text);

// Restores `f`'s tiers into `h` as of wall-clock time `now`: tiers whose
// name and step match no TIERS row are skipped, points older than their
// tier's span are left out, series without a point are not restored, open
// buckets are restored as read (their seconds unknown where the file has
// none). Returns the number of series restored.
size_t restore_tiers(HistoryState& h, const File& f, double now);

}  // namespace corvane
