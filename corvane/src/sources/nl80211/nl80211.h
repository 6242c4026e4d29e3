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

// The raw socket alone (seq 1, family 0), without the family lookup.
std::expected<NlSocket, std::string> nl_socket_open();

// Asks the generic netlink controller for the id of the family `name`.
// Empty optional when the controller's reply does not carry a usable id.
std::expected<std::optional<uint16_t>, std::string> genl_family_id(NlSocket& sock,
                                                                   std::string_view name);

// Sends one request (seq incremented first) and collects the payloads (the
// bytes after the 20 header bytes) of all replies carrying that seq, in
// arrival order; dump requests (any flag bit above the low 8) read on until
// NLMSG_DONE or an acknowledgement. Errors: system error texts (the receive
// time-out gives EAGAIN) or "truncated netlink message".
std::expected<std::vector<NlBytes>, std::string> nl80211_transact(
    NlSocket& sock, uint16_t type, uint16_t flags, uint8_t command,
    std::span<const uint8_t> attrs);

// Appends one attribute (length, type, payload, zero fill to 4 bytes).
void put_attr(NlBytes& buf, uint16_t type, std::span<const uint8_t> payload);

// One attribute of a walked buffer; `payload` points into the walked bytes.
struct NlAttr {
  uint16_t type = 0;  // flag bits 0x8000 and 0x4000 cleared
  std::span<const uint8_t> payload;
};

// Splits bytes into attributes, stopping at the first header that is short
// or claims more than remains. The payload views borrow from `bytes`.
std::vector<NlAttr> attr_walk(std::span<const uint8_t> bytes);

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

// The request attributes of the station dump (ifindex and the MLO flag).
NlBytes station_dump_request(uint32_t ifindex);

// Turns the payloads of a station dump reply into stations (merged by mac,
// sorted by mac, links sorted by id). Never fails; malformed parts are skipped.
std::vector<NlStation> stations_from_payloads(const std::vector<NlBytes>& payloads);

LinkStats parse_sta_info(std::span<const uint8_t> payload);
Rate parse_rate_info(std::span<const uint8_t> payload);
std::vector<int32_t> chain_signals(std::span<const uint8_t> payload);
// Six bytes as "aa:bb:cc:dd:ee:ff" (lower-case hexadecimal).
std::string mac_text(std::span<const uint8_t, 6> bytes);

}  // namespace corvane
