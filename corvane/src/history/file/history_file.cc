#include "history_file.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>

#include "json_writer.h"
#include "util.h"

namespace corvane {

std::optional<size_t> matching_tier(const Tier& t) {
  for (size_t i = 0; i < TIERS.size(); ++i) {
    if (t.name == TIERS[i].name && t.secs == TIERS[i].step) return i;
  }
  return std::nullopt;
}

namespace {

void write_optional_numbers(JsonWriter& w, const std::vector<std::optional<double>>& xs) {
  w.begin_array();
  for (const auto& x : xs) {
    if (x) {
      w.number(*x);
    } else {
      w.null();
    }
  }
  w.end_array();
}

}  // namespace

void write_json(JsonWriter& w, const Dense& d) {
  w.begin_object();
  w.member("start", d.start);
  w.key("v");
  write_optional_numbers(w, d.v);
  if (!d.cover.empty()) {
    w.key("cover");
    write_optional_numbers(w, d.cover);
  }
  w.end_object();
}

namespace {

// One series of a snapshot as its file record.
void dense_of(const TierSnapshot& s, const TierSnapshot::Series& series, Dense& d) {
  const SlotLayout& slots = series.slots;
  d.start = slots.start;
  d.v.clear();
  d.cover.clear();
  for (size_t k = series.at; k < series.at + slots.size; ++k) {
    d.v.push_back(std::isnan(s.values[k]) ? std::nullopt : std::optional<double>(s.values[k]));
    if (slots.covered) d.cover.push_back(cover_secs(s.covers[k]));
  }
}

}  // namespace

Dense to_dense(const TierSeries& ring, uint64_t capacity) {
  TierSnapshot s;
  TierSnapshot::Series series;
  series.slots = lay_out_slots(ring, capacity, s.values, s.covers);
  Dense d;
  dense_of(s, series, d);
  return d;
}

namespace {

// The file's text in the order of the file, handed to `out_` a piece at a
// time as the writer makes it.
class FileText {
 public:
  using Out = std::function<bool(std::string_view)>;
  explicit FileText(Out out) : out_(std::move(out)), w_(false, 2 * HISTORY_FILE_PIECE_BYTES) {}

  // False once a piece could not be handed over.
  bool ok() const { return ok_; }
  // Bytes of text so far.
  size_t bytes() const { return handed_ + w_.str().size(); }

  void begin(uint32_t version, double saved, const std::optional<SavedWitness>& clock) {
    w_.begin_object();
    w_.member("version", version);
    w_.member("saved", saved);
    if (clock) {
      w_.key("clock");
      w_.begin_object();
      // Minus infinity (no history before the run) is written null.
      w_.member("since", clock->since);
      w_.member("present", static_cast<uint64_t>(clock->present));
      w_.key("clocks");
      w_.begin_array();
      for (const SavedClock& c : clock->clocks) {
        w_.begin_array();
        w_.number(c.ahead);
        w_.number(c.lasted);
        w_.number(c.from);
        w_.number(c.to);
        w_.end_array();
      }
      w_.end_array();
      if (clock->offset) w_.member("offset", *clock->offset);
      w_.end_object();
    }
    w_.key("tiers");
    w_.begin_array();
  }
  void begin_tier(std::string_view name, double secs) {
    w_.begin_object();
    w_.member("name", name);
    w_.member("secs", secs);
    w_.key("series");
    w_.begin_object();
  }
  void series(std::string_view key, const Dense& d) {
    w_.member(key, d);
    hand_over();
  }
  void begin_open() { next_object("open"); }
  void open(std::string_view key, const OpenBucket& b) {
    w_.key(key);
    w_.begin_array();
    w_.integer(b.bucket);
    w_.number(b.sum);
    w_.uinteger(b.count);
    w_.end_array();
    hand_over();
  }
  void begin_open_cover() { next_object("open_cover"); }
  void open_cover(std::string_view key, double secs) {
    w_.member(key, secs);
    hand_over();
  }
  void begin_aside() { next_object("aside"); }
  // The runs of one key, as an array; `last` ends it.
  void aside(std::string_view key, const Dense& d, bool first, bool last) {
    if (first) {
      w_.key(key);
      w_.begin_array();
    }
    w_.value(d);
    if (last) w_.end_array();
    hand_over();
  }
  void end_tier() {
    w_.end_object();
    w_.end_object();
  }
  void end() {
    w_.end_array();
    w_.end_object();
    hand_over(true);
  }

 private:
  // Ends the tier's object before `name` and begins the one of `name`.
  void next_object(std::string_view name) {
    w_.end_object();
    w_.key(name);
    w_.begin_object();
  }
  void hand_over(bool all = false) {
    const std::string& text = w_.str();
    if (text.size() < HISTORY_FILE_PIECE_BYTES && !all) return;
    if (ok_ && !text.empty()) ok_ = out_(text);
    handed_ += text.size();
    w_.drop_text();
  }

  Out out_;
  JsonWriter w_;
  bool ok_ = true;
  size_t handed_ = 0;
};

// A snapshot's tiers in file order, each series as its record: calls
// v.tier(name, secs), then v.series(index, key, dense) for each series in
// key order, v.open(index, key, bucket) for each open bucket the file
// keeps, in key order, v.open_cover(index, key, secs) for those whose
// seconds are known, v.aside(index, key, dense) for what is kept aside, in
// key order, and v.end_tier().
template <typename Visitor>
void visit_tiers(const TierSnapshot& s, Visitor& v) {
  Dense d;
  std::vector<size_t> open;
  size_t next_series = 0;
  for (size_t i = 0; i < TIERS.size(); ++i) {
    v.tier(TIERS[i].name, TIERS[i].step);
    for (; next_series < s.series.size() && s.series[next_series].tier == i && !s.series[next_series].aside;
         ++next_series) {
      dense_of(s, s.series[next_series], d);
      v.series(next_series, s.key(s.series[next_series]), d);
    }
    open.clear();
    for (size_t k = 0; k < s.open.size(); ++k) {
      // JSON has no form for a sum that is not a number, and the reader
      // would refuse the whole file for a null: such a bucket's slot is
      // given up.
      if (s.open[k].tier == i && std::isfinite(s.open[k].bucket.sum)) open.push_back(k);
    }
    std::sort(open.begin(), open.end(), [&](size_t a, size_t b) { return s.key(s.open[a]) < s.key(s.open[b]); });
    for (size_t k : open) {
      const OpenBucket& b = s.open[k].bucket;
      v.open(k, s.key(s.open[k]), OpenBucket{b.bucket, round_to(b.sum, 3), b.count, cover_secs(cover_of(b.secs)).value_or(std::nan(""))});
    }
    for (size_t k : open) {
      if (auto secs = cover_secs(cover_of(s.open[k].bucket.secs))) v.open_cover(k, s.key(s.open[k]), *secs);
    }
    for (; next_series < s.series.size() && s.series[next_series].tier == i; ++next_series) {
      dense_of(s, s.series[next_series], d);
      const std::string_view key = s.key(s.series[next_series]);
      const bool first = next_series == 0 || !s.series[next_series - 1].aside ||
                         s.series[next_series - 1].tier != i || s.key(s.series[next_series - 1]) != key;
      const bool last = next_series + 1 == s.series.size() || s.series[next_series + 1].tier != i ||
                        s.key(s.series[next_series + 1]) != key;
      v.aside(next_series, key, d, first, last);
    }
    v.end_tier();
  }
}

// Writes a snapshot's tiers as text, leaving out the series and buckets
// marked in `skip_series` and `skip_open` (when given) and noting the bytes
// of each entry in `series_bytes` and `open_bytes` (when given).
struct TextOfTiers {
  FileText& text;
  const std::vector<bool>* skip_series = nullptr;
  const std::vector<bool>* skip_open = nullptr;
  std::vector<uint32_t>* series_bytes = nullptr;
  std::vector<uint32_t>* open_bytes = nullptr;
  bool open_begun = false;
  bool cover_begun = false;
  bool aside_begun = false;

  void tier(std::string_view name, double secs) {
    text.begin_tier(name, secs);
    open_begun = cover_begun = aside_begun = false;
  }
  void series(size_t i, std::string_view key, const Dense& d) {
    if (skip_series && (*skip_series)[i]) return;
    const size_t before = text.bytes();
    text.series(key, d);
    if (series_bytes) (*series_bytes)[i] += static_cast<uint32_t>(text.bytes() - before);
  }
  void open(size_t i, std::string_view key, const OpenBucket& b) {
    if (!open_begun) text.begin_open();
    open_begun = true;
    if (skip_open && (*skip_open)[i]) return;
    const size_t before = text.bytes();
    text.open(key, b);
    if (open_bytes) (*open_bytes)[i] += static_cast<uint32_t>(text.bytes() - before);
  }
  void open_cover(size_t i, std::string_view key, double secs) {
    if (skip_open && (*skip_open)[i]) return;
    if (!cover_begun) text.begin_open_cover();
    cover_begun = true;
    const size_t before = text.bytes();
    text.open_cover(key, secs);
    if (open_bytes) (*open_bytes)[i] += static_cast<uint32_t>(text.bytes() - before);
  }
  void aside(size_t i, std::string_view key, const Dense& d, bool first, bool last) {
    if (skip_series && (*skip_series)[i]) return;
    if (!open_begun) text.begin_open();
    open_begun = true;
    if (!aside_begun) text.begin_aside();
    aside_begun = true;
    const size_t before = text.bytes();
    text.aside(key, d, first, last);
    if (series_bytes) (*series_bytes)[i] += static_cast<uint32_t>(text.bytes() - before);
  }
  void end_tier() {
    if (!open_begun) text.begin_open();
    text.end_tier();
  }
};

// Which owners to leave out so that `excess` bytes go (see
// write_history_file); marks their series and buckets and counts them. The
// entries (series, then buckets) are grouped by owner by sorting, not
// hashing: it costs a few bytes an entry where the tiers hold millions.
void leave_out(const TierSnapshot& s, const std::vector<uint32_t>& series_bytes,
               const std::vector<uint32_t>& open_bytes, uint64_t excess, std::vector<bool>& skip_series,
               std::vector<bool>& skip_open, HistoryFileWrite& done) {
  const size_t n_series = s.series.size();
  auto key_of = [&](uint32_t e) { return e < n_series ? s.key(s.series[e]) : s.key(s.open[e - n_series]); };
  auto owner_of = [&](uint32_t e) {
    const std::string_view key = key_of(e);
    const std::string_view client = client_of(key);
    return client.empty() ? key : client;
  };
  std::vector<uint32_t> entries(n_series + s.open.size());
  for (size_t e = 0; e < entries.size(); ++e) entries[e] = static_cast<uint32_t>(e);
  std::sort(entries.begin(), entries.end(), [&](uint32_t a, uint32_t b) { return owner_of(a) < owner_of(b); });
  struct Owner {
    double newest = -std::numeric_limits<double>::infinity();
    uint64_t bytes = 0;
    uint32_t first = 0;  // its entries are entries[first] up to the next owner's first
    uint8_t rank = 0;
  };
  std::vector<Owner> owners;
  for (uint32_t k = 0; k < entries.size(); ++k) {
    const uint32_t e = entries[k];
    if (k == 0 || owner_of(e) != owner_of(entries[k - 1])) {
      const std::string_view key = key_of(e);
      // Clients and keys of no kind the daemon records go first; then the
      // channels; the band totals last.
      const uint8_t rank = !client_of(key).empty() ? 0 : key.starts_with("agg:") ? 2 : key.starts_with("chan:") ? 1 : 0;
      owners.push_back(Owner{-std::numeric_limits<double>::infinity(), 0, k, rank});
    }
    Owner& o = owners.back();
    if (e < n_series) {
      const TierSnapshot::Series& x = s.series[e];
      if (x.slots.size > 0) {
        const int64_t last = x.slots.start + static_cast<int64_t>(x.slots.size - 1);
        o.newest = std::max(o.newest, tier_point_time(last, TIERS[x.tier].step));
      }
      o.bytes += series_bytes[e];
    } else {
      const TierSnapshot::Open& x = s.open[e - n_series];
      o.newest = std::max(o.newest, tier_point_time(x.bucket.bucket, TIERS[x.tier].step));
      o.bytes += open_bytes[e - n_series];
    }
  }
  std::vector<uint32_t> order(owners.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  // Least recently recorded first; equal times in key order.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const Owner& x = owners[a];
    const Owner& y = owners[b];
    if (x.rank != y.rank) return x.rank < y.rank;
    if (x.newest != y.newest) return x.newest < y.newest;
    return a < b;
  });
  uint64_t gone = 0;
  // A series of a tier left out: its points, its open bucket, or both.
  std::vector<std::pair<uint8_t, std::string_view>> series;
  for (size_t k = 0; k < order.size() && gone < excess; ++k) {
    const uint32_t o = order[k];
    gone += owners[o].bytes;
    ++done.owners_left_out;
    const size_t end = o + 1 < owners.size() ? owners[o + 1].first : entries.size();
    series.clear();
    for (size_t i = owners[o].first; i < end; ++i) {
      const uint32_t e = entries[i];
      if (e < n_series) {
        skip_series[e] = true;
        series.emplace_back(s.series[e].tier, key_of(e));
      } else {
        skip_open[e - n_series] = true;
        series.emplace_back(s.open[e - n_series].tier, key_of(e));
      }
    }
    std::sort(series.begin(), series.end());
    done.series_left_out += static_cast<size_t>(std::unique(series.begin(), series.end()) - series.begin());
  }
}

}  // namespace

std::vector<Tier> tiers_for_file(const HistoryState& h) {
  TierSnapshot s;
  snapshot_tiers(h, s);
  std::vector<Tier> tiers;
  struct Collect {
    std::vector<Tier>& tiers;
    void tier(std::string_view name, double secs) { tiers.push_back(Tier{std::string(name), secs, {}, {}}); }
    void series(size_t, std::string_view key, const Dense& d) {
      tiers.back().series.emplace_hint(tiers.back().series.end(), key, d);
    }
    void aside(size_t, std::string_view key, const Dense& d, bool, bool) {
      tiers.back().aside[std::string(key)].push_back(d);
    }
    void open(size_t, std::string_view key, const OpenBucket& b) { tiers.back().open.emplace(key, b); }
    void open_cover(size_t, std::string_view key, double secs) { tiers.back().open_cover.emplace(key, secs); }
    void end_tier() {}
  } collect{tiers};
  visit_tiers(s, collect);
  return tiers;
}

std::string render_history_file(const File& f) {
  std::string out;
  FileText text([&](std::string_view piece) {
    out += piece;
    return true;
  });
  text.begin(f.version, f.saved, f.clock);
  for (const Tier& t : f.tiers) {
    text.begin_tier(t.name, t.secs);
    for (const auto& [key, dense] : t.series) text.series(key, dense);
    text.begin_open();
    for (const auto& [key, b] : t.open) text.open(key, b);
    if (!t.open_cover.empty()) {
      text.begin_open_cover();
      for (const auto& [key, secs] : t.open_cover) text.open_cover(key, secs);
    }
    if (!t.aside.empty()) {
      text.begin_aside();
      for (const auto& [key, runs] : t.aside) {
        for (size_t k = 0; k < runs.size(); ++k) text.aside(key, runs[k], k == 0, k + 1 == runs.size());
      }
    }
    text.end_tier();
  }
  text.end();
  return out;
}

std::optional<HistoryFileWrite> write_history_file(const TierSnapshot& s, double saved, HistoryFileSink& sink,
                                                   size_t max_bytes) {
  std::vector<uint32_t> series_bytes(s.series.size(), 0);
  std::vector<uint32_t> open_bytes(s.open.size(), 0);
  // The first pass writes as it goes; once the text is longer than the
  // limit it only measures, to choose what to leave out.
  size_t written = 0;
  bool over = false;
  {
    FileText text([&](std::string_view piece) {
      over = over || piece.size() > max_bytes - written;
      if (over) return true;
      written += piece.size();
      return sink.write(piece);
    });
    TextOfTiers tiers{text, nullptr, nullptr, &series_bytes, &open_bytes};
    text.begin(1, saved, s.witness);
    visit_tiers(s, tiers);
    text.end();
    if (!text.ok()) return std::nullopt;
    if (!over) return HistoryFileWrite{text.bytes(), 0, 0};
    HistoryFileWrite done;
    std::vector<bool> skip_series(s.series.size(), false);
    std::vector<bool> skip_open(s.open.size(), false);
    leave_out(s, series_bytes, open_bytes, text.bytes() - max_bytes, skip_series, skip_open, done);
    if (!sink.restart()) return std::nullopt;
    // Every entry left out takes its bytes with it (and its comma, or the
    // next one's), so the second text is within the limit.
    FileText again([&](std::string_view piece) { return sink.write(piece); });
    TextOfTiers kept{again, &skip_series, &skip_open};
    again.begin(1, saved, s.witness);
    visit_tiers(s, kept);
    again.end();
    if (!again.ok()) return std::nullopt;
    done.bytes = again.bytes();
    return done;
  }
}

TierSeries restore_series(HistoryState& h, std::string_view key, const Dense& dense, size_t tier, double now) {
  const TierSpec& tdef = TIERS[tier];
  const double span = tdef.step * static_cast<double>(tdef.capacity);
  // Only the newest `capacity` slots, whatever the points in them: the
  // slots a save lays out, and those the reader keeps of a longer series
  // once it knows the tier.
  const size_t first = dense.v.size() > tdef.capacity ? dense.v.size() - tdef.capacity : 0;
  // The points taken: those that are numbers, in a slot with a time, not
  // older than the span.
  auto slot_of = [&](size_t k) -> std::optional<int64_t> {
    int64_t slot = 0;
    // A slot beyond the 64-bit range has no time; such a point cannot
    // have been written by a save.
    if (__builtin_add_overflow(dense.start, static_cast<int64_t>(k), &slot)) return std::nullopt;
    return slot;
  };
  size_t taken = 0;
  bool covered = false;
  for (size_t k = first; k < dense.v.size(); ++k) {
    const auto slot = slot_of(k);
    if (!slot) break;
    if (!dense.v[k] || now - tier_point_time(*slot, tdef.step) > span) continue;
    ++taken;
    covered = covered || (k < dense.cover.size() && dense.cover[k]);
  }
  TierSeries ring, aside;
  ring.reserve(taken, covered);
  for (size_t k = first; k < dense.v.size(); ++k) {
    const auto slot = slot_of(k);
    if (!slot) break;
    if (!dense.v[k]) continue;
    const Cover cover = k < dense.cover.size() && dense.cover[k] ? cover_of(*dense.cover[k]) : NO_COVER;
    const TierPoint p{*slot, *dense.v[k]};
    if (now - tier_point_time(*slot, tdef.step) <= span) {
      ring.push_back(p, cover);
    } else {
      aside.push_back(p, cover);
    }
  }
  // A key read twice keeps what its later value set aside, nothing when
  // that has nothing to set aside.
  TierSeriesMap& kept = h.set_aside[tier];
  auto it = kept.find(key);
  if (!aside.empty()) h.aside_due = -std::numeric_limits<double>::infinity();
  if (aside.empty()) {
    if (it != kept.end()) kept.erase(it);
  } else if (it == kept.end()) {
    kept.emplace(std::string(key), std::move(aside));
  } else {
    it->second = std::move(aside);
  }
  return ring;
}

void restore_aside(HistoryState& h, std::string_view key, const Dense& dense, size_t tier, double now,
                   TierSeriesMap& series) {
  // Split as a series is: the part within the span by `now` and the rest,
  // which restore_series keeps aside in place of what was kept for the
  // key: that is put back, merged with it.
  TierSeries had;
  if (auto it = h.set_aside[tier].find(key); it != h.set_aside[tier].end()) had = std::move(it->second);
  TierSeries within = restore_series(h, key, dense, tier, now);
  if (auto it = h.set_aside[tier].find(key); it != h.set_aside[tier].end()) {
    TierSeries older = std::move(it->second);
    h.set_aside[tier].erase(it);
    keep_aside(h, tier, key, std::move(older));
  }
  keep_aside(h, tier, key, std::move(had));
  if (within.empty()) return;
  auto [it, inserted] = series.try_emplace(std::string(key));
  // A slot the series holds keeps its point.
  it->second = merged_by_slot(within, it->second);
}

size_t restore_tier(HistoryState& h, size_t tier, TierSeriesMap& series, OpenBucketMap& open,
                    const std::map<std::string, double, std::less<>>& open_cover) {
  size_t restored = 0;
  for (auto it = series.begin(); it != series.end();) {
    auto node = series.extract(it++);
    if (node.mapped().empty()) continue;
    ++restored;
    auto put = h.tier_series[tier].insert(std::move(node));
    if (!put.inserted) put.position->second = std::move(put.node.mapped());
  }
  for (auto it = open.begin(); it != open.end();) {
    auto node = open.extract(it++);
    const auto secs = open_cover.find(node.key());
    node.mapped().secs = secs != open_cover.end() ? secs->second : std::nan("");
    // A slot held both finished and open (finished by a clock ahead and
    // kept aside by the save): one point stands for both.
    auto held = h.tier_series[tier].find(node.key());
    if (held != h.tier_series[tier].end() && !held->second.empty() &&
        held->second.back().slot == node.mapped().bucket) {
      (void)flush_bucket(h.tier_series[tier], node.key(), node.mapped(), tier);
      h.tier_open[tier].erase(node.key());
      continue;
    }
    auto put = h.tier_open[tier].insert(std::move(node));
    if (!put.inserted) put.position->second = put.node.mapped();
  }
  return restored;
}

size_t restore_tiers(HistoryState& h, const File& f, double now) {
  size_t restored = 0;
  if (f.clock) h.clock.carried = f.clock;
  h.clock.file_saved = f.saved;
  for (const Tier& t : f.tiers) {
    std::optional<size_t> i = matching_tier(t);
    if (!i) continue;
    TierSeriesMap series;
    for (const auto& [key, dense] : t.series) series.insert_or_assign(key, restore_series(h, key, dense, *i, now));
    for (const auto& [key, runs] : t.aside) {
      for (const Dense& dense : runs) restore_aside(h, key, dense, *i, now, series);
    }
    OpenBucketMap open;
    for (const auto& [key, b] : t.open) open.insert_or_assign(key, b);
    restored += restore_tier(h, *i, series, open, t.open_cover);
  }
  return restored;
}

}  // namespace corvane
