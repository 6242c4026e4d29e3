// The traffic history: raw live series of the latest samples and three tiers
// of slot averages ("1m", "10m", "1h") that the history file keeps across
// restarts. Plain data and functions over it: the caller does any locking,
// and nothing here can fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clock_witness.h"

namespace corvane {

struct TierSpec {
  const char* name;
  double step;        // seconds per slot
  uint64_t capacity;  // points kept per series
};

inline constexpr std::array<TierSpec, 3> TIERS{{
    {"1m", 60.0, 1440},
    {"10m", 600.0, 4320},
    {"1h", 3600.0, 8760},
}};

inline constexpr size_t LIVE_CAPACITY_POINTS = 300;

// The running sum of one key in one tier's current slot.
struct OpenBucket {
  int64_t bucket = 0;  // floor(t / step)
  double sum = 0.0;
  uint32_t count = 0;
  // The seconds the values recorded so far stand for (see history_record);
  // not a number where that is not known (a bucket restored from a file
  // written without it).
  double secs = std::numeric_limits<double>::quiet_NaN();
};

// A live point: the tick time rounded to 0.1 s, and the value as recorded.
struct LivePoint {
  double t = 0.0;
  double v = 0.0;
};

// A tier point keeps its slot number; its time is always the slot centre
// (tier_point_time), so storing the slot loses nothing and keeps a point at
// 16 bytes.
struct TierPoint {
  int64_t slot = 0;
  double v = 0.0;
};

// The centre time of a slot, to 0.1 s (halves away from zero).
double tier_point_time(int64_t slot, double step);

// A ring of points in one contiguous buffer, oldest first. It grows
// geometrically but never beyond the limit its writer passes, so a full
// series costs exactly limit * sizeof(T) and a short one only a few points.
template <typename T>
class Ring {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Ring() = default;
  Ring(const Ring& o) { *this = o; }
  Ring(Ring&& o) noexcept { swap(o); }
  Ring& operator=(const Ring& o) {
    if (this == &o) return *this;
    Ring tmp;
    tmp.reallocate(o.size_);
    for (size_t i = 0; i < o.size_; ++i) tmp.buf_[i] = o[i];
    tmp.size_ = o.size_;
    swap(tmp);
    return *this;
  }
  Ring& operator=(Ring&& o) noexcept {
    Ring tmp(std::move(o));
    swap(tmp);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  // Heap bytes held by the buffer.
  size_t buffer_bytes() const { return cap_ * sizeof(T); }

  // i = 0 is the oldest point.
  const T& operator[](size_t i) const { return buf_[wrap(head_ + i)]; }
  T& operator[](size_t i) { return buf_[wrap(head_ + i)]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void pop_front() {
    if (size_ == 0) return;
    head_ = wrap(head_ + 1);
    --size_;
  }
  void pop_back() {
    if (size_ > 0) --size_;
  }

  // Makes room for `n` points in all (a series rebuilt wholesale takes
  // exactly what it holds).
  void reserve(size_t n) {
    if (n > cap_) reallocate(n);
  }

  // Appends without a limit (used when a series is rebuilt wholesale).
  void push_back(const T& v) {
    if (size_ == cap_) reallocate(cap_ < 2 ? 2 : cap_ * 2);
    buf_[wrap(head_ + size_)] = v;
    ++size_;
  }

  // Drops the oldest point first when the ring already holds `limit` points
  // or more, then appends.
  void push_bounded(const T& v, size_t limit) {
    if (size_ >= limit && size_ > 0) pop_front();
    if (size_ == cap_) {
      size_t want = cap_ < 2 ? 2 : cap_ * 2;
      if (want > limit) want = limit;
      if (want <= size_) want = size_ + 1;
      reallocate(want);
    }
    buf_[wrap(head_ + size_)] = v;
    ++size_;
  }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

  class const_iterator {
   public:
    const_iterator(const Ring* r, size_t i) : r_(r), i_(i) {}
    const T& operator*() const { return (*r_)[i_]; }
    const T* operator->() const { return &(*r_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const Ring* r_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  size_t wrap(size_t i) const { return i >= cap_ ? i - cap_ : i; }

  void reallocate(size_t n) {
    std::unique_ptr<T[]> nb(n ? new T[n] : nullptr);
    for (size_t i = 0; i < size_; ++i) nb[i] = (*this)[i];
    buf_ = std::move(nb);
    cap_ = n;
    head_ = 0;
  }

  void swap(Ring& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

  std::unique_ptr<T[]> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The seconds a point stands for, in tenths: for a tier point the time its
// slot's values cover, which is less than the slot when values were missing
// for part of it (a client connected for a few minutes, a band without
// traffic, the daemon starting or stopping); for a live point the time its
// value was measured over. NO_COVER where that is not known (points
// restored from a file written without it); a longer time saturates below.
using Cover = uint16_t;
inline constexpr Cover NO_COVER = 0xFFFF;
Cover cover_of(double secs);
std::optional<double> cover_secs(Cover c);

// The points of one series, and beside them the time each stands for. The
// times are kept apart so that a point stays at 16 bytes, and not at all
// while no point's time is known.
template <typename P>
class CoveredSeries {
 public:
  size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }
  // Heap bytes held by the buffers.
  size_t buffer_bytes() const { return points_.buffer_bytes() + covers_.buffer_bytes(); }

  // i = 0 is the oldest point.
  const P& operator[](size_t i) const { return points_[i]; }
  const P& front() const { return points_.front(); }
  const P& back() const { return points_.back(); }
  Cover cover(size_t i) const { return covers_.empty() ? NO_COVER : covers_[i]; }
  // Changes the value of point i, keeping its time and seconds.
  void set_value(size_t i, double v) { points_[i].v = v; }

  void pop_front() {
    points_.pop_front();
    covers_.pop_front();
  }
  void pop_back() {
    points_.pop_back();
    covers_.pop_back();
  }
  // Room for `n` points, and their seconds when some will be known.
  void reserve(size_t n, bool covered) {
    points_.reserve(n);
    if (covered) covers_.reserve(n);
  }
  void push_back(const P& p, Cover c = NO_COVER) {
    if (c != NO_COVER && covers_.empty()) start_covers();
    points_.push_back(p);
    if (!covers_.empty() || c != NO_COVER) covers_.push_back(c);
  }
  // As Ring::push_bounded.
  void push_bounded(const P& p, size_t limit, Cover c = NO_COVER) {
    if (c != NO_COVER && covers_.empty()) start_covers();
    points_.push_bounded(p, limit);
    if (!covers_.empty() || c != NO_COVER) covers_.push_bounded(c, limit);
  }
  void clear() {
    points_.clear();
    covers_.clear();
  }

  typename Ring<P>::const_iterator begin() const { return points_.begin(); }
  typename Ring<P>::const_iterator end() const { return points_.end(); }

 private:
  // Gives every point held so far an unknown time, before the first known
  // one is added.
  void start_covers() {
    for (size_t i = 0; i < points_.size(); ++i) covers_.push_back(NO_COVER);
  }

  Ring<P> points_;
  Ring<Cover> covers_;  // empty, or one per point
};

using LiveSeries = CoveredSeries<LivePoint>;
using TierSeries = CoveredSeries<TierPoint>;

// A key with its hash worked out once, so that the live map, the live times
// and the three open-bucket maps, searched for the same key on every value
// recorded, hash it only once between them.
struct HashedKey {
  explicit HashedKey(std::string_view k) : text(k), hash(std::hash<std::string_view>{}(k)) {}
  std::string_view text;
  size_t hash;
};

// Lets the hash maps be searched with a string_view or a HashedKey without a
// copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  size_t operator()(const HashedKey& k) const { return k.hash; }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  bool operator()(const HashedKey& a, std::string_view b) const { return a.text == b; }
  bool operator()(std::string_view a, const HashedKey& b) const { return a == b.text; }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, TextEq>;

// The live series are found by key on every tick, thousands of times on a
// large access point, so they are hashed; the rare listing sorts the keys
// (byte order, like every history listing).
using LiveSeriesMap = TextMap<LiveSeries>;
// Tier series are only touched when a slot is finished; keys ascend in byte
// order, the order of every history listing.
using TierSeriesMap = std::map<std::string, TierSeries, std::less<>>;
using OpenBucketMap = TextMap<OpenBucket>;

// The history fields of State, kept in their own record so that this module
// needs nothing else of the state. Guarded by the state mutex.
struct HistoryState {
  LiveSeriesMap live_series;
  // Unrounded time of the last value per key; a key is here exactly while
  // it is live (recorded since it was last retired).
  TextMap<double> live_updated;
  std::array<TierSeriesMap, TIERS.size()> tier_series;
  std::array<OpenBucketMap, TIERS.size()> tier_open;
  // Per client (the stem "sta:<mac>" of its keys) the time of its last
  // recorded value on the run clock (run_time), for the clients that have
  // tier data: a wall clock that steps must not make an active client look
  // idle, and give its history away to a newcomer.
  TextMap<double> client_seen;
  // How many clients keep tier data (MAX_CLIENT_HISTORY; smaller in tests).
  size_t max_clients;
  // No tracked client was last seen before this time (a lower bound, kept
  // cheaply): while it is within CLIENT_IDLE_S, every tracked client is
  // active and a new one gets no tier data.
  double client_floor = -std::numeric_limits<double>::infinity();
  // The time of the tick being recorded (every value of a tick is recorded
  // with the same time) and of the tick before it; not numbers before.
  double tick = std::numeric_limits<double>::quiet_NaN();
  double tick_before = std::numeric_limits<double>::quiet_NaN();
  // Values left out of the tiers since the last clock_behind_report because
  // a tier already held a later slot of their key, the most seconds they
  // were behind it, and whether the run of ticks that left values out has
  // been reported.
  uint64_t behind_values = 0;
  double behind_s = 0.0;
  bool behind_reported = false;
  // What the monotonic clock says about the wall clock's readings (see
  // observe_clock); empty where nothing fed it (tests of the ingest alone),
  // and then the wall clock is taken as it reads.
  ClockWitness clock;
  // Series points held but older than their tier's span by the trusted
  // time, per tier: what a restore left out by the start's clock, series
  // pruned, points a save could not lay out. Kept aside, unseen, in case
  // that time proves to have been ahead (observe_clock brings them back),
  // and dropped once they are older than the span by earliest_time; the
  // history file carries them meanwhile.
  std::array<TierSeriesMap, TIERS.size()> set_aside;
  // No point kept aside ages out before this time (a lower bound: minus
  // infinity asks for a look at all of them).
  double aside_due = -std::numeric_limits<double>::infinity();

  HistoryState();
};

// Per-client tier series are kept for this many clients: an access point
// where phones come and go (and randomise their addresses) would otherwise
// gather a year of series for hundreds of thousands of them. The band
// totals and channel series are not clients and are never dropped.
inline constexpr size_t MAX_CLIENT_HISTORY = 128;
// A new client takes the place of the least recently recorded one only
// when that one has had no value for this long; until then the clients
// that hold tier data keep it, and a newcomer's values go to the live
// series only.
inline constexpr double CLIENT_IDLE_S = 600.0;

// The client stem of a series key ("sta:<mac>" of "sta:<mac>:tx"); empty
// for a key that belongs to no client.
std::string_view client_of(std::string_view key);

// Drops every tier series and open bucket of the least recently recorded
// clients until at most h.max_clients clients remain. Returns how many
// clients were dropped.
size_t bound_client_history(HistoryState& h);

// The ingest's housekeeping of the history at `now`: live keys without a
// value for more than `idle_s` are retired and tier series that aged out
// are pruned, both by trusted_time; early in a run (CLOCK_SETTLE_S) the
// pruning also waits for the history file's own time carried on by the
// monotonic clock, since the start's clock may be the one that is ahead.
// A series pruned that is not older than its span by earliest_time is
// kept aside rather than dropped.
void age_history(HistoryState& h, double now, double idle_s);

// Rebuilds client_seen from the tier data (after tiers were restored), each
// client at the time of its newest point or open bucket.
void track_clients(HistoryState& h);

// Appends one live point; an absent value changes nothing. `secs` is the
// time the value was measured over, where it is a rate; the point stands
// for the time since the tick before where not.
void live_push(HistoryState& h, std::string_view key, std::optional<double> value, double t,
               std::optional<double> secs = std::nullopt);

// Records a value into the live series and into the open slot of each tier,
// finishing a slot when the value belongs to a later one. A value whose slot
// is earlier than the newest one a tier holds for its key (the open slot,
// else the series' newest point) is left out of that tier: the wall clock
// went back, or was set right after stamping slots ahead (observe_clock
// drops those), and what is held stays as it is (clock_behind_report tells
// of it); a value of the slot of the series' newest point with no slot open
// takes that point up again, so a series never holds two points of a slot.
// The live series take every value, in arrival order. A client's value
// goes to the tiers only when the client holds tier data or can be given
// some (see MAX_CLIENT_HISTORY and CLIENT_IDLE_S).
//
// A value stands for the `secs` seconds it was measured over (a rate since
// the previous sample of its client, on the monotonic clock), the time since
// the tick before where not given. Its slot at `t` counts it for the tick
// (the time since the tick before; nothing on the first tick); what it
// stands for beyond that is time whose samples were missed, and counts in
// the slots that time falls in, in ticks as long as those each slot holds,
// before the tick's own. So
// the volume of a slot (mean times seconds) is what was measured in it,
// within a tick, and a wall clock that steps between two samples adds no
// time that did not pass.
void history_record(HistoryState& h, std::string_view key, std::optional<double> value, double t,
                    std::optional<double> secs = std::nullopt);

// One term of a total of rates (a band's clients): its rate, and the
// seconds it was measured over.
struct MeasuredRate {
  double value = 0.0;
  double secs = 0.0;
};

// Records `total`, the sum of the rates of `terms`, as history_record does
// a value measured over the tick. A term measured over more than the tick
// (a client missing from some samples) also adds what it measured beyond
// the tick to the slots that time falls in, which counted those ticks
// without it: the slot's time stays, its mean rises. The live point stands
// for the seconds that make its value times them the traffic of its terms.
void history_record_total(HistoryState& h, std::string_view key, double total, std::span<const MeasuredRate> terms,
                          double t);

// Appends the mean of a finished bucket to `key`'s series of tier `tier`
// (index into TIERS); a bucket with count 0 adds nothing. A bucket of an
// earlier slot than the series' newest point (left open across a clock that
// went back, or restored so from a file) is refused: false. One of the slot
// of the newest point is taken into that point, each weighed by its values.
// A tier series therefore never goes back in time, never holds two points
// of one slot, and nothing it holds is ever cut by a point that comes later.
bool flush_bucket(TierSeriesMap& series, std::string_view key, const OpenBucket& bucket, size_t tier);

// Once per run of ticks in which values were left out of the tiers because
// the clock read before the newest slot held (see history_record), at the
// first of them: the event message that says so, blaming neither side. Call once per tick, after the tick's values.
std::optional<std::string> clock_behind_report(HistoryState& h);

// Forgets an idle key: its live series and time go, its open buckets are
// finished into the tiers. Its tier series stay and age out.
void retire_series(HistoryState& h, std::string_view key);

// Reads the tick's wall clock `wall` against the monotonic clock `mono`,
// once per tick before its values are recorded (see witness_read). The
// slots that a clock decided to have been ahead stamped ahead of the
// present are dropped from every tier, and what was kept aside and is
// within its span again comes back: a clock that ran ahead for a while
// costs the values recorded while it did, never what was held before nor
// what comes after. What is kept aside and older than its span by
// earliest_time goes.
void observe_clock(HistoryState& h, double wall, double mono);

// Notes that `h` was restored from a history file (after the restore): the
// start of its newest slot, or the clocks the file carried, tell the
// witness what a later clock must not read before to outweigh it.
void note_restored(HistoryState& h);

// The points of `had` and `ring` in slot order; a slot in both keeps the
// point of `ring`.
TierSeries merged_by_slot(const TierSeries& had, const TierSeries& ring);

// Keeps `ring` aside as held points of `key` in tier `tier` (see
// HistoryState::set_aside), merged slot by slot with what is kept of it.
void keep_aside(HistoryState& h, size_t tier, std::string_view key, TierSeries&& ring);

// Drops the empty series of tier `tier` and those whose newest point is
// more than the tier's span (step * capacity) before `now`; of those, the
// ones whose newest point is within the span at `earliest` are kept aside.
void prune_tier_series(HistoryState& h, size_t tier, double now,
                       double earliest = std::numeric_limits<double>::infinity());

// Index into TIERS of a tier name; nothing for any other text.
std::optional<size_t> tier_index(std::string_view name);

// Which series a history answer lists: all of them, or only those that one
// of `selectors` picks (an empty list picks none). A selector is a key
// prefix, unless one of its ':'-separated fields is "*": then it describes
// whole keys field by field, each "*" standing for any one non-empty field.
// So "sta:*:*:*:*:*:*:tx" picks the transmit series of every client
// ("sta:" and the six fields of its address) but not those of its links
// ("sta:<mac>:l1:tx"), which "sta:" and "sta:<mac>:" would pick as well.
// The selectors are parsed once, when the filter is made; a key is then
// tested against the prefixes by their lengths, not one by one.
class KeyFilter {
 public:
  KeyFilter() = default;
  // Not explicit: a list of selectors is a filter wherever one is wanted.
  KeyFilter(std::optional<std::vector<std::string>> selectors);
  bool admits(std::string_view key) const;

 private:
  bool all_ = true;
  std::vector<std::string> prefixes_;  // ascending, distinct
  std::vector<size_t> lengths_;        // of the prefixes: ascending, distinct
  std::vector<std::vector<std::string>> shapes_;  // fields, "*" for any
};

// Which points of the selected series a history answer lists.
struct PointSelection {
  // Only the newest points, back to (not including) the first one whose
  // time is at or before this: what a client that holds the points up to
  // `since` is missing. Every selected series is still listed, with no
  // point when it has none that new, so that the client also learns which
  // series are gone.
  std::optional<double> since = std::nullopt;
  // Points as [t, v, c] with c the seconds they stand for (CoveredSeries),
  // where that is known; [t, v] where not.
  bool cover = false;
};

// The keys of one view of a history (the live series, or one tier's), one
// after another in a single buffer, so that listing them under the state
// mutex costs a copy of their text and no allocation per key.
class HistoryKeys {
 public:
  size_t size() const { return spans_.size(); }
  std::string_view operator[](size_t i) const {
    return std::string_view(text_).substr(spans_[i].first, spans_[i].second);
  }
  void clear() {
    text_.clear();
    spans_.clear();
  }
  void add(std::string_view key);
  // Keeps only the keys `filter` admits, testing each once.
  void choose(const KeyFilter& filter);

 private:
  std::string text_;
  std::vector<std::pair<size_t, size_t>> spans_;  // offset and length in text_
};

// The series one history answer lists, copied out of a HistoryState so that
// the answer is chosen, sized and rendered without the state's lock, which
// is held only to list the keys, to count the points and to copy them:
//   list_history (lock), choose, size_history (lock), reserve_history,
//   copy_history (lock), render_history.
struct HistoryCopy {
  struct Series {
    size_t key = 0;     // into keys
    size_t offset = 0;  // into live or points
    size_t size = 0;
  };
  std::optional<size_t> tier;  // index into TIERS; none for the live view
  HistoryKeys keys;            // the series to copy
  std::vector<Series> series;  // in no particular order
  std::vector<LivePoint> live;
  std::vector<TierPoint> points;
  std::vector<Cover> covers;  // one per point (live or tier) when asked for, else empty
};

// What a copy of the listed series will hold.
struct HistorySize {
  size_t series = 0;
  size_t points = 0;
  size_t key_bytes = 0;
};

// Lists every key of the live view (no tier) or of tier `tier` (an index
// into TIERS) into out.keys; what was copied before is dropped.
void list_history(const HistoryState& h, std::optional<size_t> tier, HistoryCopy& out);

// How many of the points that `points` selects the listed series hold now;
// a series gone since it was listed counts nothing.
HistorySize size_history(const HistoryState& h, const HistoryCopy& copy, const PointSelection& points);

// About how many bytes the answer of a copy of that size takes.
size_t history_answer_bytes(const HistorySize& size, const PointSelection& points);

// Makes room in `out` for a copy of `size` (and a little more, for points
// that arrive meanwhile) and touches its pages, so that the copy under the
// lock is one pass of stores into memory that is already there.
void reserve_history(HistoryCopy& out, const HistorySize& size, const PointSelection& points);

// Copies the points that `points` selects of every listed series that
// still exists. Only copies: ordering and rendering are left to
// render_history.
void copy_history(const HistoryState& h, const PointSelection& points, HistoryCopy& out);

// All of the above in one go, for a caller that holds the lock throughout:
// the series of the live view (no tier) or of tier `tier` that `filter`
// admits.
void copy_history(const HistoryState& h, std::optional<size_t> tier, const KeyFilter& filter, HistoryCopy& out,
                  const PointSelection& points = {});

// The "/api/history" body of a copy: one array of [time, value] pairs per
// series, the series in byte order of their keys.
std::string render_history(HistoryCopy& copy);

// The "/api/history" body straight from a history: the live series without a
// tier, else the named tier's series; nothing when `tier` names no tier.
std::optional<std::string> render_history(const HistoryState& h, std::optional<std::string_view> tier,
                                          const KeyFilter& filter = {}, const PointSelection& points = {});

// Where lay_out_slots put a series: its first slot and how many follow.
struct SlotLayout {
  int64_t start = 0;
  uint32_t size = 0;  // never more than a tier's capacity
  // Whether the seconds of some point of the series are known (then the
  // file lists them beside the values).
  bool covered = false;
};

// Lays `ring` out slot by slot from its oldest point's slot, appending one
// value per slot to `values` (not a number where the slot has no point;
// the file writes both as null) and its seconds to `covers` (NO_COVER where
// not known). A later point of a slot already laid out replaces it and cuts
// every later slot; a point before the start restarts the layout there.
// The layout never spans more than `capacity` slots: points that far behind
// a newer one lie beyond the tier's span and could never be restored, and
// keeping them would let one clock jump of years fill the file with
// millions of empty slots. A tier series never goes back in time
// (flush_bucket), so the cuts are there only for series built otherwise.
SlotLayout lay_out_slots(const TierSeries& ring, uint64_t capacity, std::vector<double>& values,
                         std::vector<Cover>& covers);

// A flat copy of the tier data, laid out as the history file lists it: what
// the saver takes under the state mutex and writes after releasing it. A
// slot costs 10 bytes, less than its text in the file, so that a save needs
// less than the file's size besides the history itself.
struct TierSnapshot {
  // Packed: a file of millions of short series (a foreign one) has as many.
  struct Series {
    uint64_t key_at = 0;  // into keys
    uint64_t at = 0;      // into values and covers
    SlotLayout slots;
    uint32_t key_size = 0;
    uint8_t tier = 0;
    // Points held aside (HistoryState::set_aside, and those of the series
    // its slots could not lay out), as far as they are within their span
    // at earliest_time: one or more runs of a key, each within the tier's
    // capacity of slots, oldest first.
    bool aside = false;
  };
  struct Open {
    uint64_t key_at = 0;
    OpenBucket bucket;
    uint32_t key_size = 0;
    uint8_t tier = 0;
  };
  std::string keys;             // every key, one after another
  std::vector<double> values;   // the slots of every series, see lay_out_slots
  std::vector<Cover> covers;    // one per value
  std::vector<Series> series;   // by tier, the series then those aside, each by key
  std::vector<Open> open;       // by tier; only buckets with a count
  // What the next run needs to go on deciding between the clocks.
  std::optional<SavedWitness> witness;

  std::string_view key(const Series& s) const { return std::string_view(keys).substr(s.key_at, s.key_size); }
  std::string_view key(const Open& o) const { return std::string_view(keys).substr(o.key_at, o.key_size); }
};

// What a snapshot of `h` takes: slots (at most), key bytes, series and
// buckets, so that its buffers can be made ready before the lock is taken.
struct SnapshotSize {
  size_t slots = 0;
  size_t key_bytes = 0;
  size_t series = 0;
  size_t open = 0;
};
SnapshotSize snapshot_size(const HistoryState& h);

// Fills `out` from `h`, reusing its buffers.
void snapshot_tiers(const HistoryState& h, TierSnapshot& out);

// Empties `v` (a vector or a string) and makes room in it for `n`
// elements and a little more (what arrives between measuring and
// copying), its pages written once: filling it later, under the state
// lock, faults in no fresh page.
template <typename Buffer>
void make_room(Buffer& v, size_t n) {
  n += n / 16 + 64;
  v.clear();
  if (v.capacity() >= n) return;
  v.resize(n);
  v.clear();
}

}  // namespace corvane
