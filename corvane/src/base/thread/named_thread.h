// Starting a detached, named thread, with failure as a value instead of an
// exception. Names are what ps and /proc show ("collector", "kmsg", ...),
// at most 15 bytes.
#pragma once

#include <pthread.h>

#include <exception>
#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "guard.h"

namespace corvane {

// Starts `body` on a new thread named `name` (left unnamed when `name` is
// null) and hands the thread over, joinable. Every thread of the daemon
// starts here or through spawn_detached. The error is the system's reason
// when the thread cannot be created; `body` is then dropped unrun.
// An exception that leaves `body` ends the process through thread_fatal:
// a body that can go on after a failure catches it per cycle itself.
template <typename F>
std::expected<std::thread, std::string> spawn_thread(const char* name, F&& body) {
  std::thread t;
  try {
    t = std::thread([name, body = std::forward<F>(body)]() mutable noexcept {
      try {
        body();
      } catch (...) {
        thread_fatal(name, current_exception_text().c_str());
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Named by its creator, so the name shows before this returns, not only
  // once the new thread has been scheduled. A thread that has already ended
  // keeps no name to show; the failure is then of no interest.
  if (name != nullptr) (void)pthread_setname_np(t.native_handle(), name);
  return t;
}

// spawn_thread for a thread that runs on its own until it ends.
template <typename F>
std::expected<void, std::string> spawn_detached(const char* name, F&& body) {
  auto t = spawn_thread(name, std::forward<F>(body));
  if (!t) return std::unexpected(std::move(t.error()));
  t->detach();
  return {};
}

}  // namespace corvane
