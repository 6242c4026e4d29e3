#include "kmsg.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "guard.h"
#include "named_thread.h"
#include "utf8.h"
#include "util.h"

namespace corvane {

namespace {

constexpr size_t READ_BUFFER_BYTES = 8192;

// An optional "+" and ASCII digits whose value fits 32 bits.
std::optional<uint32_t> parse_priority(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Every word tested below is ASCII, and the only non-ASCII characters whose
// lower case contains ASCII letters are U+212A (to "k", in no word) and
// U+0130 (to "i" plus a combining dot, which no word can continue), so
// lowering ASCII alone decides every test exactly as full Unicode
// lower-casing would.
template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 4> DFS_WORDS{"radar", "dfs", " cac", "cac "};
constexpr std::array<std::string_view, 4> CHIP_WORDS{"mt7996", "mt7915", "mt798", "mt76"};
constexpr std::array<std::string_view, 7> FIRMWARE_WORDS{"firmware", "fw ",     "crash",   "timeout",
                                                         "recover",  "coredump", "ser "};
constexpr std::array<std::string_view, 2> STACK_WORDS{"cfg80211", "ieee80211"};

const char* level_of(uint32_t severity) {
  if (severity <= 3) return "error";
  if (severity == 4) return "warn";
  return "info";
}

}  // namespace

std::optional<KmsgEvent> parse_kmsg_record(std::string_view record) {
  size_t semi = record.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view header = record.substr(0, semi);
  std::string_view payload = record.substr(semi + 1);

  std::string_view line = payload.substr(0, payload.find('\n'));
  if (line.size() < payload.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view msg = trim_ws(line);
  if (msg.empty()) return std::nullopt;

  auto prio = parse_priority(header.substr(0, header.find(',')));
  if (!prio) return std::nullopt;
  const uint32_t severity = *prio % 8;
  const char* level = level_of(severity);

  const std::string lower = ascii_lower(msg);
  const char* kind = nullptr;
  if (contains_any(lower, DFS_WORDS)) {
    kind = "dfs";
  } else if (contains_any(lower, CHIP_WORDS)) {
    if (contains_any(lower, FIRMWARE_WORDS)) {
      kind = "firmware";
    } else if (severity <= 4) {
      kind = "kernel";
    }
  } else if (contains_any(lower, STACK_WORDS) && severity <= 4) {
    kind = "kernel";
  }
  if (kind == nullptr) return std::nullopt;
  return KmsgEvent{level, kind, std::string(msg)};
}

KmsgReader::KmsgReader(int fd) : fd_(fd) {
  // The descriptor is this reader's once it is whole; a buffer that finds
  // no memory must not leave it open.
  try {
    buf_.resize(READ_BUFFER_BYTES);
  } catch (...) {
    close(fd_);
    throw;
  }
}

KmsgReader::KmsgReader(KmsgReader&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

KmsgReader::~KmsgReader() {
  if (fd_ >= 0) close(fd_);
}

std::expected<KmsgReader, std::string> KmsgReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // Not every file can seek (a FIFO cannot); starting from its beginning
  // is then all there is.
  (void)lseek(fd, 0, SEEK_END);
  return KmsgReader(fd);
}

KmsgReader::Poll KmsgReader::poll(EventLog& events) {
  ssize_t n = read(fd_, buf_.data(), buf_.size());
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? Poll::Quiet : Poll::Failed;
  if (n == 0) return Poll::Quiet;
  std::string text = make_valid_utf8(std::string_view(buf_.data(), static_cast<size_t>(n)));
  if (auto ev = parse_kmsg_record(text)) push_event(events, ev->level, ev->kind, std::move(ev->msg));
  return Poll::Record;
}

KmsgReader::Poll kmsg_poll(KmsgReader& reader, EventLog& events) { return reader.poll(events); }

void follow_kmsg(EventLogHandle events, const std::string& path, KmsgPollFn poll) {
  auto report = [&](const std::string& escaped) { push_event(*events, "error", "system", KMSG_ERROR + escaped); };
  constexpr auto PAUSE = std::chrono::seconds(1);
  // The open needs memory too (the reader's buffer, the texts): one that
  // finds none is tried again after the pause, as a failed read is.
  std::optional<KmsgReader> reader;
  bool unreadable = false;
  while (!reader) {
    const bool done = run_cycle(
        [&] {
          auto opened = KmsgReader::open(path);
          if (opened) {
            reader.emplace(std::move(*opened));
            return;
          }
          unreadable = true;
          push_event(*events, "warn", "system",
                     "kernel log not readable (" + opened.error() + "); DFS/firmware lines won't be logged");
        },
        report);
    if (unreadable) return;
    if (!done) std::this_thread::sleep_for(PAUSE);
  }
  for (;;) {
    // A failed read (a record overwritten before it was read, an
    // interrupted call) is retried at once; only a quiet log pauses. A
    // read that threw (memory ran out, say) loses its record and counts
    // as quiet, so a failure that repeats costs one event a second rather
    // than a busy loop.
    KmsgReader::Poll result = KmsgReader::Poll::Quiet;
    (void)run_cycle([&] { result = poll(*reader, *events); }, report);
    if (result == KmsgReader::Poll::Quiet) std::this_thread::sleep_for(PAUSE);
  }
}

std::expected<void, std::string> spawn_kmsg(EventLogHandle events) {
  return spawn_detached("kmsg", [events = std::move(events)] { follow_kmsg(events); });
}

}  // namespace corvane
