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

namespace corvane {

// Runs `body` on a new detached thread named `name` (left unnamed when
// `name` is null). Every thread of the daemon starts here. The error is the
// system's reason when the thread cannot be created.
template <typename F>
std::expected<void, std::string> spawn_detached(const char* name, F&& body) {
  try {
    std::thread t([name, body = std::forward<F>(body)]() mutable {
      if (name != nullptr) pthread_setname_np(pthread_self(), name);
      body();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace corvane
