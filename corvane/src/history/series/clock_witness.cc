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

// Makes room for one more clock, read at `wall`: one read the shortest
// time goes, as it outweighs nothing. Of those behind `wall` first: they
// stamped nothing after it. One that reads after it is decided against
// when it goes (its slots must not outlive it): into `ahead`.
void make_room_for_a_clock(ClockWitness& w, double wall, std::vector<WallClock>& ahead) {
  if (w.clocks.size() < CLOCK_KEPT) return;
  auto shorter = [](const WallClock& a, const WallClock& b) { return a.lasted < b.lasted; };
  auto least = w.clocks.end();
  for (auto it = w.clocks.begin(); it != w.clocks.end(); ++it) {
    if (!(it->to > wall) && (least == w.clocks.end() || shorter(*it, *least))) least = it;
  }
  if (least == w.clocks.end()) {
    least = std::min_element(w.clocks.begin(), w.clocks.end(), shorter);
    ahead.push_back(*least);
  }
  const auto gone = static_cast<size_t>(least - w.clocks.begin());
  w.clocks.erase(least);
  if (w.present > gone) --w.present;
}

// The first reading of a run that restored the clocks of the run before
// takes them on. In the same boot the clock read now carries on the one
// whose offset it has: the monotonic clock went on, and a clock not stepped
// since keeps its offset. After a reboot nothing tells which it carries on
// (a clock behind after the boot may read anywhere), so it is a clock of
// its own, and they are taken as having read on without a pause. The others
// keep how far from the one carried on they were.
void take_on(ClockWitness& w, const SavedWitness& saved, double wall, double offset,
             std::vector<WallClock>& ahead) {
  const SavedClock& at_save = saved.clocks[saved.present];
  // The reading of clock k at the save.
  auto read_at_save = [&](const SavedClock& k) { return at_save.to + (k.ahead - at_save.ahead); };
  std::optional<size_t> same;
  if (saved.offset) {
    for (size_t k = 0; k < saved.clocks.size(); ++k) {
      const double off = std::fabs(offset - (*saved.offset + saved.clocks[k].ahead - at_save.ahead));
      if (off <= CLOCK_STEP_S && (!same || off < std::fabs(offset - (*saved.offset + saved.clocks[*same].ahead -
                                                                       at_save.ahead)))) {
        same = k;
      }
    }
  }
  const double carried_offset = same ? offset - saved.clocks[*same].ahead : at_save.to - at_save.ahead - (wall - offset);
  w.anchor = std::numeric_limits<double>::infinity();
  for (const SavedClock& k : saved.clocks) {
    w.clocks.push_back(WallClock{carried_offset + k.ahead, k.lasted, k.from, k.to});
    w.anchor = std::min(w.anchor, read_at_save(k));
  }
  if (!same) {
    // Back within moments of the save: it reads on as it did.
    for (size_t k = 0; k < w.clocks.size(); ++k) {
      if (std::fabs(offset - w.clocks[k].offset) <= CLOCK_STEP_S) same = k;
    }
  }
  if (same) {
    w.present = *same;
    WallClock& present = w.clocks[*same];
    present.offset = offset;
    present.to = std::max(present.to, wall);
  } else {
    make_room_for_a_clock(w, wall, ahead);
    w.clocks.push_back(WallClock{offset, 0.0, wall, wall});
    w.present = w.clocks.size() - 1;
  }
}

// Whether clock `i` is still weighed against the one read now: not one
// behind it that it outlasted by more than CLOCK_SETTLE_S (a board's clock
// before its time was set), which it has decided against for good.
bool still_weighed(const ClockWitness& w, size_t i) {
  const WallClock& c = w.clocks[i];
  return i == w.present || c.to > w.wall || !(c.lasted + CLOCK_SETTLE_S < w.clocks[w.present].lasted);
}

// Whether the saved form of `w` is well formed enough to take on.
bool can_take_on(const SavedWitness& s) {
  if (s.clocks.empty() || s.clocks.size() > CLOCK_KEPT || s.present >= s.clocks.size()) return false;
  if (std::isnan(s.since) || s.since == std::numeric_limits<double>::infinity()) return false;
  if (s.offset && !std::isfinite(*s.offset)) return false;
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
      take_on(w, *w.carried, wall, offset, ahead);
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
        make_room_for_a_clock(w, wall, ahead);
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
  double earliest = trusted_time(w, now);
  if (w.clocks.empty()) return earliest;
  if (std::isfinite(w.restored_until)) earliest = std::min(earliest, w.restored_until + (w.mono - w.first_mono));
  for (size_t i = 0; i < w.clocks.size(); ++i) {
    if (still_weighed(w, i)) earliest = std::min(earliest, w.mono + w.clocks[i].offset);
  }
  return earliest;
}

std::optional<double> earlier_reading(const ClockWitness& w) {
  std::optional<double> earliest;
  for (size_t i = 0; i < w.clocks.size(); ++i) {
    if (i == w.present || !still_weighed(w, i)) continue;
    const double reading = w.mono + w.clocks[i].offset;
    if (reading < w.wall && (!earliest || reading < *earliest)) earliest = reading;
  }
  return earliest;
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
  // Without a file before it, nothing older than this run's clocks stands
  // against them.
  s.since = w.restored_until;
  for (size_t i = 0; i < w.clocks.size(); ++i) {
    const WallClock& c = w.clocks[i];
    if (!still_weighed(w, i)) continue;
    if (i == w.present) s.present = s.clocks.size();
    s.clocks.push_back(SavedClock{c.offset - present.offset, c.lasted, c.from, c.to});
  }
  // A run that began well after the history it restored was saved may
  // have begun ahead: until its clock has lasted as long as that gap, a
  // later clock reading within it could still prove it so. Without a
  // history before it, nothing bounds how far ahead it began: for a while,
  // the same.
  const double file_time =
      std::isfinite(w.file_saved) ? std::max(w.restored_until, w.file_saved) : w.restored_until;
  const double gap = present.from - file_time;
  const bool began_after = gap > CLOCK_STEP_S && present.lasted < std::min(gap, CLOCK_SETTLE_S);
  if (s.clocks.size() < 2 && !kept_aside && !began_after) return std::nullopt;
  s.offset = present.offset;
  return s;
}

}  // namespace corvane
