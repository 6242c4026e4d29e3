// The steps of the netlink client under nl80211_open and dump_stations:
// the raw socket, the family lookup, one transaction, attribute building
// and walking, and the station dump's decoders. For the module's own
// sources and tests.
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

#include "nl80211.h"

namespace corvane {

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
