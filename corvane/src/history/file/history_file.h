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
#include <string>
#include <string_view>
#include <vector>

#include "history.h"

namespace corvane {

// The largest history file that is read, and so the largest that is
// written (write_history_file). The tiers of the band totals, the channels
// and the clients whose series are kept, every slot filled, come to a few
// tens of MiB: only a year of unusual values, or a foreign file restored,
// reaches it.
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
  // Points held aside (HistoryState::set_aside), by key, as runs of slots
  // oldest first: older than their span by the clock of the save, which may
  // have been ahead, or far from the slots a clock ahead stamped. Written
  // only when there are some.
  std::map<std::string, std::vector<Dense>, std::less<>> aside = {};
};

struct File {
  uint32_t version = 1;
  double saved = 0.0;  // wall clock of the save; how long before the next start it was
  // The clocks the next run needs to go on deciding which to trust
  // (witness_to_save); written as "clock" only when there are some.
  std::optional<SavedWitness> clock = std::nullopt;
  std::vector<Tier> tiers;
};

// {"start","v"} and "cover" where some slot's seconds are known.
void write_json(JsonWriter& w, const Dense& d);

// A tier ring as consecutive slots (see lay_out_slots), as a save writes
// it.
Dense to_dense(const TierSeries& ring, uint64_t capacity);

// The three tiers in TIERS order, open-bucket sums rounded to 0.001.
std::vector<Tier> tiers_for_file(const HistoryState& h);

// The file's compact text (no line break at the end).
std::string render_history_file(const File& f);

// Where write_history_file puts the file's text, a piece at a time.
class HistoryFileSink {
 public:
  virtual ~HistoryFileSink() = default;
  // Appends `text`; false when it cannot, which ends the writing.
  virtual bool write(std::string_view text) = 0;
  // Drops everything written so far, so that the text can be written again
  // from its start; false when it cannot.
  virtual bool restart() = 0;
};

// The text of a file, kept in memory.
class HistoryFileText : public HistoryFileSink {
 public:
  bool write(std::string_view text) override {
    text_ += text;
    return true;
  }
  bool restart() override {
    text_.clear();
    return true;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The size of the pieces write_history_file hands to its sink.
inline constexpr size_t HISTORY_FILE_PIECE_BYTES = size_t{128} << 10;

struct HistoryFileWrite {
  size_t bytes = 0;
  // What was left out to keep the file within the reader's limit: series
  // (a key's points or open bucket in one tier, or both), and their owners
  // (a client with all its series, or the series of one key of no client).
  size_t series_left_out = 0;
  size_t owners_left_out = 0;
};

// Writes the text of the history file of `s`, saved at `saved`, to `sink`
// in pieces of about HISTORY_FILE_PIECE_BYTES, so that besides the snapshot
// only a piece is held: the same text render_history_file gives for
// {1, saved, the tiers of `s`}. The text is never longer than `max_bytes`
// (the reader refuses a longer file and the history with it): when it would
// be, the sink is restarted and the text written again without everything
// of some owners, each with its series in every tier and its open buckets,
// as few as will do: first the clients least recently recorded (and keys
// of no kind the daemon records), then the channels', the band totals
// last. Nothing when the sink failed.
std::optional<HistoryFileWrite> write_history_file(const TierSnapshot& s, double saved, HistoryFileSink& sink,
                                                   size_t max_bytes = HISTORY_FILE_MAX_BYTES);

// Reads the text strictly: one File object (or array of its values), then
// only JSON white space. The error is the reader's description of the
// fault with its line and column. A series longer than its tier's capacity
// is no fault: its newest slots, as many as the tier holds, are read (the
// largest capacity of any tier where the series comes before the tier's
// name and step).
std::expected<File, std::string> read_history_file(std::string_view text);

// Index into TIERS of the row a tier record matches: its name, and exactly
// its step.
std::optional<size_t> matching_tier(const Tier& t);

// The points of a run of a tier record's "aside" entry that tier `tier`
// keeps at `now` join the front of `key`'s series in `series` (before its
// oldest point); the older ones are kept aside in `h`.
void restore_aside(HistoryState& h, std::string_view key, const Dense& dense, size_t tier, double now,
                   TierSeriesMap& series);

// The points of `dense` that tier `tier` (index into TIERS) keeps at
// wall-clock time `now`: those that are numbers, in the newest `capacity`
// slots, and not older than the tier's span. The points of those slots
// that are older are kept as what a restore set aside for `key` in `h`
// (HistoryState::set_aside), replacing what was there: `now` may be a
// clock that is ahead.
TierSeries restore_series(HistoryState& h, std::string_view key, const Dense& dense, size_t tier, double now);

// Moves restored series (those without a point left out) and open buckets
// into tier `tier` of `h`, the nodes themselves; each bucket takes its
// seconds from `open_cover` (unknown where it has none), and a key already
// held takes the new value. Returns the number of series moved.
size_t restore_tier(HistoryState& h, size_t tier, TierSeriesMap& series, OpenBucketMap& open,
                    const std::map<std::string, double, std::less<>>& open_cover);

// Restores `f`'s tiers into `h` as of wall-clock time `now`: tiers whose
// name and step match no TIERS row are skipped, points older than their
// tier's span are kept aside, series without a point are not restored, open
// buckets are restored as read (their seconds unknown where the file has
// none), and the clocks the file carried wait for the first reading (see
// note_restored). Returns the number of series restored.
size_t restore_tiers(HistoryState& h, const File& f, double now);

// What restore_history_file read besides the tiers.
struct FileRestore {
  uint32_t version = 0;
  size_t series = 0;  // restored, as restore_tiers counts them
};

// Reads the text as read_history_file does and restores its tiers into `h`
// as restore_tiers does, each tier record as it is read, so that no more of
// the file's records is held than one series (or, where a tier record
// names its tier after its series, that record). On an error `h` may hold
// part of the file: restore into a history of its own.
std::expected<FileRestore, std::string> restore_history_file(std::string_view text, HistoryState& h, double now);

}  // namespace corvane
