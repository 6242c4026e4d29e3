#include "clock_witness.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace corvane {
namespace {

// The wall clock a run has read the longest.
const WallClock& longest_clock(const ClockWitness& w) {
  return *std::max_element(w.clocks.begin(), w.clocks.end(),
                           [](const WallClock& a, const WallClock& b) { return a.lasted < b.lasted; });
}

// Makes room for one more clock: the one read the shortest time goes, as
// it outweighs nothing.
void make_room_for_a_clock(ClockWitness& w) {
  if (w.clocks.size() < CLOCK_KEPT) return;
  auto least = std::min_element(w.clocks.begin(), w.clocks.end(),
                                [](const WallClock& a, const WallClock& b) { return a.lasted < b.lasted; });
  const auto gone = static_cast<size_t>(least - w.clocks.begin());
  w.clocks.erase(least);
  if (w.present > gone) --w.present;
}

// The first reading of a run that restored the clocks of the run before:
// the clock read now carries on the one it reads after by the least time
// (the one with the same offset first: the same boot, no step since), and
// the others keep how far from it they were. Where it reads before all of
// them it is a clock of its own, and they are taken as having read on
// without a pause.
void take_on(ClockWitness& w, const SavedWitness& saved, double wall, double offset) {
  const SavedClock& at_save = saved.clocks[saved.present];
  // The reading of clock k at the save.
  auto read_at_save = [&](const SavedClock& k) { return at_save.to + (k.ahead - at_save.ahead); };
  std::optional<size_t> same;
  for (size_t k = 0; k < saved.clocks.size(); ++k) {
    const double gap = wall - read_at_save(saved.clocks[k]);
    if (!(gap >= 0.0)) continue;
    if (!same || gap < wall - read_at_save(saved.clocks[*same])) same = k;
  }
  const double carried_offset = same ? offset - saved.clocks[*same].ahead : at_save.to - at_save.ahead - (wall - offset);
  w.anchor = std::numeric_limits<double>::infinity();
  for (const SavedClock& k : saved.clocks) {
    w.clocks.push_back(WallClock{carried_offset + k.ahead, k.lasted, k.from, k.to});
    w.anchor = std::min(w.anchor, read_at_save(k));
  }
  if (same) {
    w.present = *same;
    WallClock& present = w.clocks[*same];
    present.offset = offset;
    present.to = std::max(present.to, wall);
  } else {
    make_room_for_a_clock(w);
    w.clocks.push_back(WallClock{offset, 0.0, wall, wall});
    w.present = w.clocks.size() - 1;
  }
}

// Whether the saved form of `w` is well formed enough to take on.
bool can_take_on(const SavedWitness& s) {
  if (s.clocks.empty() || s.clocks.size() > CLOCK_KEPT || s.present >= s.clocks.size()) return false;
  return std::all_of(s.clocks.begin(), s.clocks.end(), [](const SavedClock& c) {
    return std::isfinite(c.ahead) && std::isfinite(c.lasted) && c.lasted >= 0.0 && std::isfinite(c.from) &&
           std::isfinite(c.to);
  });
}

}  // namespace

std::vector<WallClock> witness_read(ClockWitness& w, double wall, double mono) {
  std::vector<WallClock> ahead;
  const double offset = wall - mono;
  if (!std::isfinite(offset)) return ahead;
  if (w.clocks.empty()) {
    if (w.carried && can_take_on(*w.carried)) {
      take_on(w, *w.carried, wall, offset);
    } else {
      w.clocks.push_back(WallClock{offset, 0.0, wall, wall});
      w.present = 0;
      w.anchor = std::isfinite(w.restored_until) ? w.restored_until : wall;
    }
    w.carried.reset();
    w.mono = mono;
    w.wall = wall;
    w.spacing = 0.0;
    w.first_mono = mono;
  } else {
    const double tick_s = std::max(0.0, mono - w.mono);
    w.clocks[w.present].lasted += tick_s;
    w.mono = mono;
    w.wall = wall;
    w.spacing = tick_s;
    if (std::fabs(offset - w.clocks[w.present].offset) > CLOCK_STEP_S) {
      auto same = std::find_if(w.clocks.begin(), w.clocks.end(),
                               [&](const WallClock& c) { return std::fabs(offset - c.offset) <= CLOCK_STEP_S; });
      if (same != w.clocks.end()) {
        w.present = static_cast<size_t>(same - w.clocks.begin());
      } else {
        make_room_for_a_clock(w);
        w.clocks.push_back(WallClock{offset, 0.0, wall, wall});
        w.present = w.clocks.size() - 1;
      }
    }
    WallClock& present = w.clocks[w.present];
    present.offset = offset;
    present.from = std::min(present.from, wall);
    present.to = std::max(present.to, wall);
  }
  // A clock that reads before what the file held never outweighs it: the
  // file stands for a longer time than any run has seen.
  if (wall < w.restored_until) return ahead;
  for (size_t i = 0; i < w.clocks.size();) {
    const WallClock& c = w.clocks[i];
    if (i == w.present || !(c.to > wall) || !(c.lasted < w.clocks[w.present].lasted)) {
      ++i;
      continue;
    }
    ahead.push_back(c);
    w.clocks.erase(w.clocks.begin() + static_cast<std::ptrdiff_t>(i));
    if (w.present > i) --w.present;
  }
  return ahead;
}

double trusted_time(const ClockWitness& w, double now) {
  if (w.clocks.empty()) return now;
  const WallClock& longest = longest_clock(w);
  if (&longest == &w.clocks[w.present]) return now;
  return std::min(now, w.mono + longest.offset);
}

double earliest_time(const ClockWitness& w, double now) {
  const double trusted = trusted_time(w, now);
  if (w.clocks.empty() || !std::isfinite(w.restored_until)) return trusted;
  return std::min(trusted, w.restored_until + (w.mono - w.first_mono));
}

double run_time(const ClockWitness& w, double t) {
  if (w.clocks.empty() || !(t == w.wall) || !std::isfinite(w.anchor)) return t;
  return w.anchor + (w.mono - w.first_mono);
}

void witness_restored(ClockWitness& w, double newest, std::optional<SavedWitness> carried) {
  if (carried && can_take_on(*carried)) {
    w.restored_until = carried->since;
    w.carried = std::move(carried);
    return;
  }
  w.restored_until = std::max(w.restored_until, newest);
}

std::optional<SavedWitness> witness_to_save(const ClockWitness& w, bool kept_aside) {
  // Saved before this run read a clock: what it took on goes on as it came.
  if (w.clocks.empty()) return w.carried;
  const WallClock& present = w.clocks[w.present];
  SavedWitness s;
  // Without a file before it, this run's history began with its first
  // reading.
  s.since = std::isfinite(w.restored_until) ? w.restored_until : std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < w.clocks.size(); ++i) {
    const WallClock& c = w.clocks[i];
    if (!std::isfinite(w.restored_until)) s.since = std::min(s.since, c.from);
    // Decided: a clock behind the one read now, which outlasted it.
    if (i != w.present && !(c.to > w.wall) && c.lasted < present.lasted) continue;
    if (i == w.present) s.present = s.clocks.size();
    s.clocks.push_back(SavedClock{c.offset - present.offset, c.lasted, c.from, c.to});
  }
  if (s.clocks.size() < 2 && !kept_aside) return std::nullopt;
  return s;
}

}  // namespace corvane
