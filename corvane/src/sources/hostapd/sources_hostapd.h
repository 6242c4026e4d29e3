// The hostapd status reader: asks hostapd_cli for one interface's status and
// keeps only the few values the radios need (DFS state, 802.11be). It reports
// nothing itself; a failed query is returned as the runner's error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools.h"

namespace corvane {

// Kept status values, keys ascending by bytes.
using HostapdStatus = std::map<std::string, std::string>;

// True for exactly "freq", "state", "channel", "ieee80211be",
// "cac_time_seconds" and "cac_time_left_seconds".
bool hostapd_key_wanted(std::string_view key);

// "key=value" with a wanted key (taken as it stands, never trimmed) gives the
// pair with the value trimmed; anything else gives nothing.
std::optional<std::pair<std::string, std::string>> parse_hostapd_line(std::string_view line);

// The wanted pairs of a whole status output; a later line wins over an
// earlier one with the same key.
HostapdStatus parse_hostapd_status(std::string_view text);

// Runs "hostapd_cli [-p DIR] -i IF [-l LINK] status" with its 3 s limit.
// An AP MLD answers the plain query for its first link only; each link
// answers for itself on its own control socket.
std::expected<HostapdStatus, std::string> read_hostapd_status(const HostapdSettings& settings,
                                                              const std::string& iface,
                                                              std::optional<uint32_t> link = std::nullopt);

// One status query: an interface, or one MLO link of it.
struct HostapdQuery {
  std::string iface;
  std::optional<uint32_t> link;
};

struct HostapdAnswer {
  std::expected<HostapdStatus, std::string> status;
  // The query ran out of time: hostapd hangs, which says nothing about
  // whether the socket asked for exists.
  bool timed_out = false;
};

// Most status queries asked at the same time.
inline constexpr size_t HOSTAPD_QUERIES_AT_ONCE = 4;

// Asks every query side by side, at most HOSTAPD_QUERIES_AT_ONCE at a time,
// each with its own limit but none beyond `deadline`: a query started late
// gets what is left, and one left no time at all fails as timed out without
// being asked. So a hung hostapd costs a poll one limit, not one per query.
// Answers in the order of the queries. Blocks until all are answered.
std::vector<HostapdAnswer> read_hostapd_statuses(const HostapdSettings& settings, std::span<const HostapdQuery> queries,
                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace corvane
