// A minimal generic netlink client for the kernel's nl80211 family and its
// one request, the station dump with per-MLO-link statistics. Everything the
// kernel sends is treated as untrusted bytes: every length is checked before
// it is used, and malformed reply content is skipped, never trusted.
// It never shares a socket between threads and never writes to stdout/stderr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace corvane {

using NlBytes = std::vector<uint8_t>;

// The byte pipe under a netlink socket: one datagram per call each way.
// Errors are errno values. Abstract so the reply loop runs on canned bytes.
class NlTransport {
 public:
  virtual ~NlTransport() = default;
  // Sends one whole message; 0 on success, else an errno value.
  virtual int send(std::span<const uint8_t> message) = 0;
  // Receives one datagram into `buffer`; the byte count, or -errno.
  virtual long recv(std::span<uint8_t> buffer) = 0;
  // The descriptor behind the transport, -1 when there is none.
  virtual int fd() const { return -1; }
};

// One generic netlink socket. Owns its transport (and so the descriptor,
// closed when the socket is dropped). Movable, not copyable; one thread at a
// time, one request at a time (the sequence check relies on it).
struct NlSocket {
  std::unique_ptr<NlTransport> io;
  uint32_t seq = 1;      // sequence number of the last request
  uint16_t family = 0;   // numeric family id of "nl80211"

  int fd() const { return io ? io->fd() : -1; }
};

// Opens a NETLINK_GENERIC socket (close-on-exec, 3 s receive time-out) and
// resolves the "nl80211" family. Errors: the system error text, or
// "nl80211 family not found (cfg80211 not loaded?)". Nothing is left open
// on failure.
std::expected<NlSocket, std::string> nl80211_open();

// ---- station dump ----

struct NlLink {
  LinkStats stats;  // addr: the link's own MAC text, when it carried one
  uint32_t id = 0;  // MLO link id
};

struct NlStation {
  std::string mac;
  std::optional<LinkStats> info;
  std::vector<NlLink> links;  // ascending by id; empty for single-link clients
};

// Dumps the stations of one interface over the socket's nl80211 family.
// Ascending by mac. Fails only when the transaction fails.
std::expected<std::vector<NlStation>, std::string> dump_stations(NlSocket& sock,
                                                                 uint32_t ifindex);

}  // namespace corvane
