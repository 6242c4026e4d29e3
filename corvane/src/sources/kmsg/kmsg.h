// The kernel log follower: turns /dev/kmsg records about radar/DFS, mt76
// firmware trouble and Wi-Fi stack warnings into events. It only appends to
// the event log; it never takes the state mutex and never blocks in a read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "events.h"

namespace corvane {

inline constexpr const char* KMSG_PATH = "/dev/kmsg";

// What one record becomes: `level` and `kind` are string literals.
struct KmsgEvent {
  const char* level = "info";
  const char* kind = "kernel";
  std::string msg;
};

// Classifies one record ("<prio>,<seq>,...;<message>\n<continuations>").
// Nothing for records that cannot be read or concern nothing followed.
std::optional<KmsgEvent> parse_kmsg_record(std::string_view record);

// The open log device with its reused read buffer. Passive: the caller
// drives it with poll(), so tests can feed it from a FIFO or a file.
class KmsgReader {
 public:
  enum class Poll { Record, Quiet, Failed };

  // Opens `path` non-blocking and moves to its end, so that records logged
  // before the open are never read. The error is the system error text.
  static std::expected<KmsgReader, std::string> open(const std::string& path);

  KmsgReader(KmsgReader&& o) noexcept;
  KmsgReader& operator=(KmsgReader&&) = delete;
  KmsgReader(const KmsgReader&) = delete;
  ~KmsgReader();

  // One read (the device hands out at most one record per read). Record:
  // the record was classified and, if of interest, appended to `events`.
  // Quiet: nothing new (would block, or end of file). Failed: any other
  // read error, to be retried at once.
  Poll poll(EventLog& events);

 private:
  explicit KmsgReader(int fd);
  int fd_ = -1;
  std::string buf_;
};

// One read of the follower: KmsgReader::poll in the daemon; tests hand in
// one that fails.
using KmsgPollFn = KmsgReader::Poll (*)(KmsgReader& reader, EventLog& events);
KmsgReader::Poll kmsg_poll(KmsgReader& reader, EventLog& events);

// Before the text of whatever escaped a read, in its error event.
inline constexpr const char* KMSG_ERROR = "kmsg error: ";

// Thread body: follows `path` for the life of the process, pausing 1 s
// whenever the log is quiet. Whatever escapes a read (or the open, which
// is then tried again) becomes an error/system event "kmsg error: TEXT"
// where there is memory to record it, followed by the same pause.
// Returns only when `path` cannot be opened, after recording that once as
// a warn/system event.
void follow_kmsg(EventLogHandle events, const std::string& path = KMSG_PATH, KmsgPollFn poll = kmsg_poll);

// Starts the detached "kmsg" thread running follow_kmsg on /dev/kmsg. The
// error is the system's reason when the thread cannot be created.
std::expected<void, std::string> spawn_kmsg(EventLogHandle events);

}  // namespace corvane
