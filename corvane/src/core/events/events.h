// The event log: the daemon's only record of what happened, a ring of the
// newest 500 events in memory, handed out as JSON. Its mutex may be taken
// while the state mutex is held, never the other way round; nothing else is
// locked while it is held, and it never touches disk.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace corvane {

class JsonWriter;

struct Event {
  uint64_t id = 0;
  double ts = 0.0;              // wall clock when appended
  const char* level = "info";   // "info", "warn", "error"
  const char* kind = "system";  // "channel", "link", "station", "dfs", ...
  std::string msg;
};

// {"id","ts","level","kind","msg"} in that order.
void write_json(JsonWriter& w, const Event& e);

class EventLog {
 public:
  static constexpr size_t CAPACITY = 500;
  // Most bytes of a message kept, far above any message the daemon writes
  // itself: one that quotes an outside text without bound (a tool's
  // output) keeps its start and its end, with a mark where it was cut.
  static constexpr size_t MESSAGE_MAX = 8192;

  // Appends one event with the next id and the current wall-clock time,
  // evicting the oldest once CAPACITY are held; the message is cut down to
  // MESSAGE_MAX first. `level` and `kind` must be string literals (they
  // are kept as pointers).
  void push_event(const char* level, const char* kind, std::string msg);
  // Compact JSON array of every held event with id > since, oldest first;
  // rendered under the log's mutex. Fails only when memory runs out, and
  // then says so rather than answering an empty list.
  std::expected<std::string, std::string> events_json(uint64_t since) const;

  uint64_t last_id() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Event> events_;  // guarded by mu_; ids ascending front to back
  uint64_t last_id_ = 0;      // guarded by mu_
};

using EventLogHandle = std::shared_ptr<EventLog>;

inline EventLogHandle event_log_new() { return std::make_shared<EventLog>(); }

inline void push_event(EventLog& log, const char* level, const char* kind, std::string msg) {
  log.push_event(level, kind, std::move(msg));
}

}  // namespace corvane
