// The one rule for what escapes a long-lived thread. A thread that works
// in cycles runs each cycle through `escaped_from` and reports what escaped
// (an error event) before its next cycle; a thread that cannot go on ends
// the process through `thread_fatal`, with a message and a non-zero status.
// Nothing ends the process through std::terminate without a word.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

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

// Ends the process from a thread that cannot go on: the message on
// standard error, then status 1. Detached threads may still be running,
// so no destructors or atexit handlers run.
[[noreturn]] inline void thread_fatal(const char* thread, const char* what) noexcept {
  std::fprintf(stderr, "corvane: thread %s failed: %s\n", thread != nullptr ? thread : "(unnamed)", what);
  std::fflush(nullptr);
  _exit(STATUS_THREAD_FAILED);
}

}  // namespace corvane
