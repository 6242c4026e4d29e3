// Reading the history file strictly, in one pass over the reader's events:
// a full file holds hundreds of thousands of numbers, too many for a value
// tree of each. A restore takes each series as it is read, so that a file
// of millions of short series costs what the history holds, not that and
// the file's records besides.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "history_file.h"
#include "json_reader.h"

namespace corvane {

namespace {

using Result = std::expected<void, std::string>;

// Where a restore puts the tiers it reads.
struct RestoreTarget {
  HistoryState& h;
  double now;
  size_t restored = 0;
};

class FileReader {
 public:
  // With `into`, tier records are restored into it as they are read and
  // not kept in the File.
  explicit FileReader(std::string_view text, RestoreTarget* into = nullptr) : r_(text), into_(into) {}

  std::expected<File, std::string> read() {
    File f;
    auto first = next();
    if (!first) return std::unexpected(first.error());
    if (auto ok = read_file(*first, f); !ok) return std::unexpected(ok.error());
    if (auto end = r_.finish(); !end) return std::unexpected(end.error().text());
    return f;
  }

 private:
  std::expected<JsonEvent, std::string> next() {
    auto ev = r_.next();
    if (!ev) return std::unexpected(ev.error().text());
    return *ev;
  }

  std::unexpected<std::string> fail(const std::string& message) const {
    return std::unexpected(r_.error_here(message).text());
  }
  std::unexpected<std::string> wrong_type(JsonEvent ev, std::string_view expected) const {
    return fail("invalid type: " + r_.describe(ev) + ", expected " + std::string(expected));
  }
  std::unexpected<std::string> wrong_value(JsonEvent ev, std::string_view expected) const {
    return fail("invalid value: " + r_.describe(ev) + ", expected " + std::string(expected));
  }

  // A record written as an object (members in any order, unknown ones
  // skipped, none twice, none of the first `required` missing) or as an
  // array of the values of its first `in_array` keys, in key order (keys
  // added later are members of the object form only). `field(i, first)`
  // reads the value of key i.
  template <size_t N, typename Field>
  Result read_record(JsonEvent first, std::string_view name, const std::array<std::string_view, N>& keys,
                     Field field, size_t required = N, size_t in_array = N) {
    if (first == JsonEvent::BeginArray) return read_record_array(name, field, required, in_array);
    if (first != JsonEvent::BeginObject) return wrong_type(first, "struct " + std::string(name));
    std::array<bool, N> seen{};
    for (;;) {
      auto ev = next();
      if (!ev) return std::unexpected(ev.error());
      if (*ev == JsonEvent::EndObject) break;
      const std::string key = r_.text();
      size_t i = 0;
      while (i < N && keys[i] != key) ++i;
      if (i < N && seen[i]) return fail("duplicate field `" + key + "`");
      auto value = next();
      if (!value) return std::unexpected(value.error());
      if (i == N) {
        if (auto s = r_.skip_from(*value); !s) return std::unexpected(s.error().text());
        continue;
      }
      seen[i] = true;
      if (auto ok = field(i, *value); !ok) return ok;
    }
    for (size_t i = 0; i < required; ++i) {
      if (!seen[i]) return fail("missing field `" + std::string(keys[i]) + "`");
    }
    return {};
  }

  template <typename Field>
  Result read_record_array(std::string_view name, Field field, size_t required, size_t n) {
    auto given = read_array_record(r_, n, field);
    if (!given) return std::unexpected(given.error());
    if (*given < required || *given > n) {
      return fail("invalid length " + std::to_string(*given) + ", expected struct " + std::string(name) + " with " +
                  std::to_string(n) + " elements");
    }
    return {};
  }

  // An array whose elements `element(first)` reads one by one.
  template <typename Element>
  Result read_seq(JsonEvent first, Element element) {
    if (first != JsonEvent::BeginArray) return wrong_type(first, "a sequence");
    for (;;) {
      auto ev = next();
      if (!ev) return std::unexpected(ev.error());
      if (*ev == JsonEvent::EndArray) return {};
      if (auto ok = element(*ev); !ok) return ok;
    }
  }

  // An object whose members `member(key, first)` reads one by one.
  template <typename Member>
  Result read_map(JsonEvent first, Member member) {
    if (first != JsonEvent::BeginObject) return wrong_type(first, "a map");
    for (;;) {
      auto ev = next();
      if (!ev) return std::unexpected(ev.error());
      if (*ev == JsonEvent::EndObject) return {};
      std::string key = r_.text();
      auto value = next();
      if (!value) return std::unexpected(value.error());
      if (auto ok = member(std::move(key), *value); !ok) return ok;
    }
  }

  Result read_f64(JsonEvent ev, double& out) {
    if (ev != JsonEvent::Number) return wrong_type(ev, "f64");
    const JsonNumber& n = r_.number();
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned: out = static_cast<double>(n.u); break;
      case JsonNumber::Kind::Signed: out = static_cast<double>(n.i); break;
      case JsonNumber::Kind::Float: out = n.f; break;
    }
    return {};
  }

  Result read_u32(JsonEvent ev, uint32_t& out) {
    if (ev != JsonEvent::Number || r_.number().kind == JsonNumber::Kind::Float) return wrong_type(ev, "u32");
    const JsonNumber& n = r_.number();
    if (n.kind != JsonNumber::Kind::Unsigned || n.u > std::numeric_limits<uint32_t>::max()) {
      return wrong_value(ev, "u32");
    }
    out = static_cast<uint32_t>(n.u);
    return {};
  }

  Result read_i64(JsonEvent ev, int64_t& out) {
    if (ev != JsonEvent::Number || r_.number().kind == JsonNumber::Kind::Float) return wrong_type(ev, "i64");
    const JsonNumber& n = r_.number();
    if (n.kind == JsonNumber::Kind::Signed) {
      out = n.i;
    } else if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(n.u);
    } else {
      return wrong_value(ev, "i64");
    }
    return {};
  }

  Result read_text(JsonEvent ev, std::string& out) {
    if (ev != JsonEvent::String) return wrong_type(ev, "a string");
    out = r_.text();
    return {};
  }

  // `capacity` is the most slots a series of its tier can have. A longer
  // one (a file written across a jump of the wall clock) keeps its newest
  // `capacity` slots: the older ones could never be restored, and holding
  // them would let one series take any amount of memory. The seconds of
  // the slots ("cover", beside "v") are optional and pair with "v" by index.
  Result read_dense(JsonEvent first, Dense& d, uint64_t capacity) {
    static constexpr std::array<std::string_view, 3> keys{"start", "v", "cover"};
    uint64_t dropped_v = 0;
    uint64_t dropped_cover = 0;
    d.start = 0;
    d.v.clear();
    d.cover.clear();
    auto ok = read_record(first, "Dense", keys, [&](size_t i, JsonEvent ev) -> Result {
      if (i == 0) return read_i64(ev, d.start);
      std::vector<std::optional<double>>& slots = i == 1 ? d.v : d.cover;
      uint64_t& dropped = i == 1 ? dropped_v : dropped_cover;
      slots.clear();
      dropped = 0;
      return read_seq(ev, [&](JsonEvent e) -> Result {
        // Cut in blocks of `capacity`, so that each slot is moved at most
        // once.
        if (slots.size() >= 2 * capacity) drop_oldest(slots, capacity, dropped);
        if (e == JsonEvent::Null) {
          slots.emplace_back();
          return {};
        }
        double x = 0.0;
        if (auto ok = read_f64(e, x); !ok) return wrong_type(e, "f64 or null");
        slots.emplace_back(x);
        return {};
      });
    }, 2);
    if (!ok) return ok;
    if (d.v.size() > capacity) drop_oldest(d.v, d.v.size() - capacity, dropped_v);
    if (d.cover.size() > capacity) drop_oldest(d.cover, d.cover.size() - capacity, dropped_cover);
    align_cover(d, dropped_v, dropped_cover);
    // The members may come in any order: the start moves once both are read.
    if (dropped_v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        __builtin_add_overflow(d.start, static_cast<int64_t>(dropped_v), &d.start)) {
      // The newest slots lie beyond the 64-bit range and have no time.
      d.v.clear();
      d.cover.clear();
    }
    return {};
  }

  static void drop_oldest(std::vector<std::optional<double>>& slots, uint64_t n, uint64_t& dropped) {
    slots.erase(slots.begin(), slots.begin() + static_cast<ptrdiff_t>(n));
    dropped += n;
  }

  // Lines the seconds up with the slots that were kept: the first of
  // "cover" stands for the first kept slot. Seconds lost to their own cut
  // (a "cover" longer than "v") become unknown; those past the last slot go.
  static void align_cover(Dense& d, uint64_t dropped_v, uint64_t dropped_cover) {
    if (d.cover.empty()) return;
    if (dropped_cover < dropped_v) {
      const uint64_t extra = std::min<uint64_t>(dropped_v - dropped_cover, d.cover.size());
      d.cover.erase(d.cover.begin(), d.cover.begin() + static_cast<ptrdiff_t>(extra));
    } else if (dropped_cover > dropped_v) {
      const uint64_t missing = std::min<uint64_t>(dropped_cover - dropped_v, d.v.size());
      d.cover.insert(d.cover.begin(), static_cast<size_t>(missing), std::nullopt);
    }
    if (d.cover.size() > d.v.size()) d.cover.resize(d.v.size());
  }

  // [bucket, sum, count], exactly three values.
  Result read_bucket(JsonEvent first, OpenBucket& b) {
    if (first != JsonEvent::BeginArray) return wrong_type(first, "a tuple of size 3");
    size_t n = 0;
    for (;;) {
      auto ev = next();
      if (!ev) return std::unexpected(ev.error());
      if (*ev == JsonEvent::EndArray) break;
      Result ok;
      switch (n) {
        case 0: ok = read_i64(*ev, b.bucket); break;
        case 1: ok = read_f64(*ev, b.sum); break;
        case 2: ok = read_u32(*ev, b.count); break;
        default: {
          auto s = r_.skip_from(*ev);
          if (!s) return std::unexpected(s.error().text());
        }
      }
      if (!ok) return ok;
      ++n;
    }
    if (n != 3) return fail("invalid length " + std::to_string(n) + ", expected a tuple of size 3");
    return {};
  }

  // The capacity of the tier named so far; the largest of any tier while
  // its name and step are not known (members may come in any order), the
  // restore then keeping the newest of those.
  static uint64_t capacity_of(const Tier& t, bool named) {
    uint64_t most = 0;
    for (const TierSpec& spec : TIERS) {
      if (named && t.name == spec.name && t.secs == spec.step) return spec.capacity;
      most = std::max(most, spec.capacity);
    }
    return most;
  }

  // The seconds of the open buckets ("open_cover") are optional. A restore
  // takes the series and open buckets read after the tier's name and step
  // into `series` and `open` as they come, the others when the record
  // ends.
  Result read_tier(JsonEvent first, Tier& t) {
    static constexpr std::array<std::string_view, 6> keys{"name", "secs", "series", "open", "open_cover", "aside"};
    bool have_name = false;
    bool have_secs = false;
    TierSeriesMap series;
    OpenBucketMap open;
    auto ok = read_record(first, "Tier", keys, [&](size_t i, JsonEvent ev) -> Result {
      // Where a restore takes what it reads straight away.
      const std::optional<size_t> tier = into_ && have_name && have_secs ? matching_tier(t) : std::nullopt;
      const bool straight = into_ && have_name && have_secs;
      switch (i) {
        case 0:
          have_name = true;
          return read_text(ev, t.name);
        case 1:
          have_secs = true;
          return read_f64(ev, t.secs);
        case 2:
          t.series.clear();
          return read_map(ev, [&, capacity = capacity_of(t, have_name && have_secs)](std::string key,
                                                                                      JsonEvent e) -> Result {
            if (auto ok = read_dense(e, dense_, capacity); !ok) return ok;
            if (!straight) {
              t.series.insert_or_assign(std::move(key), dense_);
            } else if (tier) {
              // A key read twice keeps the later value, also when that has
              // no point to restore.
              TierSeries ring = restore_series(into_->h, key, dense_, *tier, into_->now);
              series.insert_or_assign(std::move(key), std::move(ring));
            }
            return {};
          });
        case 3:
          t.open.clear();
          return read_map(ev, [&](std::string key, JsonEvent e) -> Result {
            OpenBucket b;
            if (auto ok = read_bucket(e, b); !ok) return ok;
            if (!straight) {
              t.open.insert_or_assign(std::move(key), b);
            } else if (tier) {
              open.insert_or_assign(std::move(key), b);
            }
            return {};
          });
        case 4:
          t.open_cover.clear();
          return read_map(ev, [&](std::string key, JsonEvent e) -> Result {
            double secs = 0.0;
            if (auto ok = read_f64(e, secs); !ok) return ok;
            t.open_cover.insert_or_assign(std::move(key), secs);
            return {};
          });
        default:
          // Kept until the record ends: it joins the front of its series.
          t.aside.clear();
          return read_map(ev, [&, capacity = capacity_of(t, have_name && have_secs)](std::string key,
                                                                                      JsonEvent e) -> Result {
            std::vector<Dense> runs;
            auto ok = read_seq(e, [&](JsonEvent r) -> Result {
              if (auto got = read_dense(r, dense_, capacity); !got) return got;
              runs.push_back(dense_);
              return {};
            });
            if (!ok) return ok;
            t.aside.insert_or_assign(std::move(key), std::move(runs));
            return {};
          });
      }
    }, 4, 5);
    if (ok && into_) restore(t, series, open);
    return ok;
  }

  // Moves a tier record's series and buckets into the history (the nodes
  // themselves, nothing copied).
  void restore(Tier& t, TierSeriesMap& series, OpenBucketMap& open) {
    const std::optional<size_t> i = matching_tier(t);
    if (!i) return;
    for (auto& [key, dense] : t.series) {
      series.insert_or_assign(key, restore_series(into_->h, key, dense, *i, into_->now));
    }
    t.series.clear();
    for (const auto& [key, runs] : t.aside) {
      for (const Dense& dense : runs) restore_aside(into_->h, key, dense, *i, into_->now, series);
    }
    t.aside.clear();
    for (const auto& [key, b] : t.open) open.insert_or_assign(key, b);
    t.open.clear();
    into_->restored += restore_tier(into_->h, *i, series, open, t.open_cover);
  }

  // {"since", "present", "clocks", "offset"}, each clock [ahead, lasted,
  // from, to]; "offset" optional.
  Result read_witness(JsonEvent first, SavedWitness& w) {
    static constexpr std::array<std::string_view, 4> keys{"since", "present", "clocks", "offset"};
    w = SavedWitness{};
    auto ok = read_record(first, "SavedWitness", keys, [&](size_t i, JsonEvent ev) -> Result {
      switch (i) {
        case 0:
          if (ev == JsonEvent::Null) {
            w.since = -std::numeric_limits<double>::infinity();
            return {};
          }
          return read_f64(ev, w.since);
        case 1: {
          uint32_t present = 0;
          if (auto got = read_u32(ev, present); !got) return got;
          w.present = present;
          return {};
        }
        case 3: {
          double offset = 0.0;
          if (auto got = read_f64(ev, offset); !got) return got;
          w.offset = offset;
          return {};
        }
        default:
          w.clocks.clear();
          return read_seq(ev, [&](JsonEvent e) -> Result {
            if (w.clocks.size() >= CLOCK_KEPT) return fail("more than " + std::to_string(CLOCK_KEPT) + " clocks");
            if (e != JsonEvent::BeginArray) return wrong_type(e, "a clock of 4 numbers");
            std::array<double, 4> v{};
            auto given = read_array_record(r_, v.size(), [&](size_t k, JsonEvent x) { return read_f64(x, v[k]); });
            if (!given) return std::unexpected(given.error());
            if (*given != v.size()) return fail("invalid length " + std::to_string(*given) + ", expected a clock of 4");
            w.clocks.push_back(SavedClock{v[0], v[1], v[2], v[3]});
            return {};
          });
      }
    }, 3);
    if (!ok) return ok;
    if (w.present >= w.clocks.size()) return fail("invalid value: present clock " + std::to_string(w.present));
    return {};
  }

  Result read_file(JsonEvent first, File& f) {
    static constexpr std::array<std::string_view, 4> keys{"version", "saved", "tiers", "clock"};
    return read_record(first, "File", keys, [&](size_t i, JsonEvent ev) -> Result {
      switch (i) {
        case 0: return read_u32(ev, f.version);
        case 1: {
          if (auto ok = read_f64(ev, f.saved); !ok) return ok;
          if (into_) into_->h.clock.file_saved = f.saved;
          return {};
        }
        case 3: {
          SavedWitness w;
          if (auto ok = read_witness(ev, w); !ok) return ok;
          if (into_) {
            into_->h.clock.carried = std::move(w);
          } else {
            f.clock = std::move(w);
          }
          return {};
        }
        default:
          f.tiers.clear();
          return read_seq(ev, [&](JsonEvent e) -> Result {
            Tier t;
            if (auto ok = read_tier(e, t); !ok) return ok;
            if (!into_) f.tiers.push_back(std::move(t));
            return {};
          });
      }
    }, 3, 3);
  }

  JsonReader r_;
  RestoreTarget* into_;
  // The series being read, its buffers kept from one to the next.
  Dense dense_;
};

}  // namespace

std::expected<File, std::string> read_history_file(std::string_view text) { return FileReader(text).read(); }

std::expected<FileRestore, std::string> restore_history_file(std::string_view text, HistoryState& h, double now) {
  RestoreTarget into{h, now};
  auto f = FileReader(text, &into).read();
  if (!f) return std::unexpected(f.error());
  return FileRestore{f->version, into.restored};
}

}  // namespace corvane
