// The event log: the daemon's only record of what happened, a ring of the
// newest 500 events in memory, handed out as JSON. Its mutex may be taken
// while the state mutex is held, never the other way round; nothing else is
// locked while it is held.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace corvane {

struct Event {
  uint64_t id = 0;
  double ts = 0.0;
  const char* level = "info";  // "info", "warn", "error"
  const char* kind = "system";  // "channel", "link", "station", "dfs", ...
  std::string msg;
};

class EventLog {
 public:
  static constexpr size_t kCapacity = 500;

  void push_event(const char* level, const char* kind, std::string msg);
  // Compact JSON array of every held event with id > since, oldest first.
  std::string events_json(uint64_t since) const;

  uint64_t last_id() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Event> events_;  // guarded by mu_
  uint64_t last_id_ = 0;      // guarded by mu_
};

using EventLogHandle = std::shared_ptr<EventLog>;

inline void push_event(EventLog& log, const char* level, const char* kind, std::string msg) {
  log.push_event(level, kind, std::move(msg));
}

}  // namespace corvane
