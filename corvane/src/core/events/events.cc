#include "events.h"

#include <algorithm>
#include <new>

#include "json_writer.h"
#include "utf8.h"
#include "util.h"

namespace corvane {

void write_json(JsonWriter& w, const Event& e) {
  w.begin_object();
  w.member("id", e.id);
  w.member("ts", e.ts);
  w.member("level", e.level);
  w.member("kind", e.kind);
  w.member("msg", e.msg);
  w.end_object();
}

void EventLog::push_event(const char* level, const char* kind, std::string msg) {
  // Cut outside the lock: a long message costs only its writer.
  msg = keep_text_ends(std::move(msg), MESSAGE_MAX);
  std::lock_guard<std::mutex> lock(mu_);
  // Id and clock are taken under the lock so that ring order, id order and
  // append order are one and the same.
  uint64_t id = ++last_id_;
  if (events_.size() >= CAPACITY) events_.pop_front();
  events_.push_back(Event{id, wall_now(), level, kind, std::move(msg)});
}

std::expected<std::string, std::string> EventLog::events_json(uint64_t since) const {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    // Ids ascend by one, so the newest last_id_ - since are the ones asked
    // for: room for those alone.
    const size_t asked = since >= last_id_ ? 0 : std::min<uint64_t>(last_id_ - since, events_.size());
    JsonWriter w(false, 64 + asked * 96);
    w.begin_array();
    for (const Event& e : events_) {
      if (e.id > since) write_json(w, e);
    }
    w.end_array();
    return w.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

uint64_t EventLog::last_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_id_;
}

size_t EventLog::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

}  // namespace corvane
