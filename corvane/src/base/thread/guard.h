// The one rule for what escapes a long-lived thread. A thread that works
// in cycles runs each cycle through `run_cycle` and reports what escaped
// (an error event) before its next cycle, whether or not the report finds
// memory; a thread that cannot go on ends the process through
// `thread_fatal`, with a message and a non-zero status. Nothing ends the
// process through std::terminate without a word.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvane {

// The status of a process ended by a thread that could not go on.
inline constexpr int STATUS_THREAD_FAILED = 1;

// The text of the exception being handled; call only inside a catch.
inline std::string current_exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `step`; the text of whatever escapes it, or nothing when it
// returned. Building the text may itself run out of memory: the answer
// is then the fixed "out of memory".
template <typename F>
std::optional<std::string> escaped_from(F&& step) noexcept {
  try {
    step();
    return std::nullopt;
  } catch (...) {
    try {
      return current_exception_text();
    } catch (...) {
      return std::optional<std::string>(std::in_place, "out of memory");
    }
  }
}

// Runs one cycle of a long-lived thread (a tick, a request, a read) and
// hands what escapes it to `report` (an error event, say). The report needs
// memory too; what escapes it is dropped, and the thread goes on with its
// next cycle either way. `report` gets the text to keep or move. True
// when the cycle returned.
template <typename Step, typename Report>
bool run_cycle(Step&& step, Report&& report) noexcept {
  auto escaped = escaped_from(std::forward<Step>(step));
  if (!escaped) return true;
  (void)escaped_from([&] { report(*escaped); });
  return false;
}

// An exception that leaves a once-only initialisation (std::call_once;
// RE2 builds parts of its patterns that way, when they are first used)
// unwinds through the C library's pthread_once. The GNU C library loads
// the unwinder for that on first need, and loading it takes memory: where
// none is left it aborts the process without a word. Called at start,
// while memory is to be had, this has it loaded before any thread can run
// short. Elsewhere nothing is done.
inline void load_unwinder() noexcept {
#if defined(__GLIBC__)
  std::once_flag once;
  try {
    std::call_once(once, [] { throw 0; });
  } catch (...) {
  }
#endif
}

// What the process does last when a thread ends it; set once at start by
// whoever knows what must not outlive the process (its children) and what
// must not be lost with it (the history since its last save). The step may
// end the process itself, with STATUS_THREAD_FAILED; where it returns, the
// process ends at once.
using FatalLastStep = void (*)() noexcept;

inline std::atomic<FatalLastStep>& fatal_last_step() noexcept {
  static std::atomic<FatalLastStep> step{nullptr};
  return step;
}

inline void set_fatal_last_step(FatalLastStep step) noexcept {
  fatal_last_step().store(step, std::memory_order_release);
}

// Ends the process from a thread that cannot go on: the message on
// standard error, the last step, then status 1. Detached threads may still
// be running, so no destructors or atexit handlers run.
[[noreturn]] inline void thread_fatal(const char* thread, const char* what) noexcept {
  std::fprintf(stderr, "corvane: thread %s failed: %s\n", thread != nullptr ? thread : "(unnamed)", what);
  std::fflush(nullptr);
  if (FatalLastStep step = fatal_last_step().load(std::memory_order_acquire)) step();
  _exit(STATUS_THREAD_FAILED);
}

}  // namespace corvane
