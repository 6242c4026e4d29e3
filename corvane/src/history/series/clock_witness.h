// The witness of the wall clock: the monotonic clock tells how long each
// reading of the wall clock lasted, and that decides which reading to trust
// once the wall clock has stepped. A step alone cannot say which side was
// wrong; the time spent on each side can. Pure: it reads no clock itself,
// keeps no history, and only says what it decided; the history acts on it.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace corvane {

// The wall clock between its steps: each reading with the same offset
// (wall minus monotonic, within CLOCK_STEP_S) belongs to one clock, which a
// step away and back again resumes.
struct WallClock {
  double offset = 0.0;  // wall minus monotonic at its latest reading
  double lasted = 0.0;  // monotonic seconds it was read, this run and the runs it carries on
  double from = 0.0;    // its first and latest wall-clock reading
  double to = 0.0;
};

// A clock as the history file carries it to the next run: how far ahead of
// the clock read at the save it was, beside what WallClock keeps.
struct SavedClock {
  double ahead = 0.0;
  double lasted = 0.0;
  double from = 0.0;
  double to = 0.0;
};

// What a run leaves the next for deciding between its clocks: the clocks
// it still weighs (the one read at the save among them) and the time before
// which the history it kept stands for longer than any of them (minus
// infinity where it had no history file before it).
struct SavedWitness {
  double since = 0.0;
  size_t present = 0;  // into clocks
  std::vector<SavedClock> clocks;
  // The offset (wall minus monotonic) of the clock read at the save: in the
  // same boot, the clock that carries on reads with it still.
  std::optional<double> offset = std::nullopt;
};

struct ClockWitness {
  std::vector<WallClock> clocks;  // at most CLOCK_KEPT
  size_t present = 0;             // into clocks, when there are any
  double mono = 0.0;              // of the latest reading
  double wall = 0.0;              // the latest reading itself
  // Monotonic seconds from the reading before to the latest; 0 at the
  // first: the tick the values of the latest reading stand for.
  double spacing = 0.0;
  double first_mono = 0.0;  // of the run's first reading
  // The history file's own time: a clock reading before it disagrees with
  // a file that stands for a longer time than any run has seen, and never
  // outweighs it. The start of the newest slot the file held, or, where
  // the file carried the clocks of the run that wrote it, the time before
  // those clocks.
  double restored_until = -std::numeric_limits<double>::infinity();
  // The wall clock of the save of the history file restored (not a number
  // without one): how long before this run's first reading it was saved.
  double file_saved = std::numeric_limits<double>::quiet_NaN();
  // Where the run clock (run_time) starts: the earliest time the run that
  // wrote the history file may have saved it, or this run's first reading.
  double anchor = std::numeric_limits<double>::quiet_NaN();
  // The clocks of the run that wrote the history file, until this run's
  // first reading takes them on.
  std::optional<SavedWitness> carried;
};

// A change of the offset between the wall and the monotonic clock larger
// than this is a step of the wall clock; smaller ones are the jitter of
// reading two clocks one after the other, and slewing.
inline constexpr double CLOCK_STEP_S = 2.0;
// How long a clock takes to settle a question: for this long after a start
// pruning also waits for the history file's own time (the clock the run
// started with may be ahead of it), a run that began ahead of its file
// leaves that question to the next run at most this long, and a clock
// behind another that outlasted it by this much is decided against.
inline constexpr double CLOCK_SETTLE_S = 600.0;
inline constexpr size_t CLOCK_KEPT = 8;

// Takes the reading `wall` at monotonic time `mono`, once per tick. Returns
// the clocks this reading decides were ahead: those that read after the
// clock read now and were read less long, unless the clock read now reads
// before the history file's own time, and one that must make room for it
// among CLOCK_KEPT when every other reads after it. They leave the witness;
// their wall readings say which slots they stamped.
std::vector<WallClock> witness_read(ClockWitness& w, double wall, double mono);

// The time that ages the history at the wall-clock time `now`: `now`
// itself, unless a clock that has lasted longer reads earlier. Pruning or
// retiring by a clock that ran ahead would throw away what is held.
double trusted_time(const ClockWitness& w, double now);

// The earliest time it may be at `now`: the earliest of trusted_time, the
// clocks still weighed against the one read now and the history file's own
// time, each carried on by the monotonic clock (the start's clock may be
// ahead of the file by any amount). A point older than a tier's span by this
// time is beyond it whichever clock is right.
double earliest_time(const ClockWitness& w, double now);

// The earliest reading, carried on by the monotonic clock, of the clocks
// still weighed against the one read last, where that is earlier than the
// latest reading: the time it may be if the clock read last is ahead.
std::optional<double> earlier_reading(const ClockWitness& w);

// The run clock at the wall-clock time `t` of the latest reading: the
// monotonic clock's seconds since the first reading, from `anchor`. It never
// steps, so that how long a client has been idle does not depend on the wall
// clock. `t` itself where nothing was read (the history alone, in tests).
double run_time(const ClockWitness& w, double t);

// Notes that a history file was restored whose newest slot starts at
// `newest`, and the clocks it carried, if any.
void witness_restored(ClockWitness& w, double newest, std::optional<SavedWitness> carried);

// What the history file must carry for the next run to go on deciding:
// the clocks still weighed (not those behind the clock read now that it
// outlasted), when there are more than one, when `kept_aside` (points held
// for a decision) is set, or while the clock read now, which began more
// than CLOCK_STEP_S after the history file was saved (or without one), has
// lasted less than that gap and less than CLOCK_SETTLE_S. Nothing when
// nothing is left to decide.
std::optional<SavedWitness> witness_to_save(const ClockWitness& w, bool kept_aside);

}  // namespace corvane
