// The change events of the ingest: radios that appear, move or disappear,
// stations that join, change links or leave, radar-monitor and hostapd
// state changes and sample errors, each compared against the previous
// sample kept in State. Only pushes events; the caller holds the state
// mutex, the event log takes its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "events.h"
#include "model.h"
#include "state.h"

namespace corvane {

// Decimal digits, or "?" when absent.
std::string channel_text(std::optional<uint32_t> v);
// "{0, 2}"; "{}" for the empty set.
std::string link_set_text(const std::set<uint32_t>& ids);
// The interface, then " link N" for an MLO link.
std::string radio_label(const std::string& iface, std::optional<uint32_t> link);

using PrevRadioMap = std::unordered_map<RadioKey, RadioChannel, RadioKeyHash>;
using PrevStationMap = std::unordered_map<std::string, StationView>;
using PrevRddMap = std::unordered_map<std::string, std::optional<std::string>>;
// Radio label (the interface name, or "IF link N" for a link that answered
// for itself) -> hostapd status.
using PrevHostapdMap = std::unordered_map<std::string, std::map<std::string, std::string>>;

// The statuses of a sample under their radio labels: the plain ones under
// the interface name, each link's own one under the link's label.
PrevHostapdMap hostapd_by_label(PrevHostapdMap plain, const HostapdLinkStatuses& links);

// On the first ingest (`first`) the views are filled without "appeared",
// "joined", "link set", radar-monitor or hostapd events; disappearances and
// departures are reported always.
void radio_events(EventLog& log, PrevRadioMap& prev, std::span<const Radio> radios, bool first);
void station_events(EventLog& log, PrevStationMap& prev, std::span<const Station> stations, bool first);
void rdd_events(EventLog& log, PrevRddMap& prev, std::span<const HwStats> hw, bool first);
void hostapd_events(EventLog& log, PrevHostapdMap& prev, const PrevHostapdMap& current, bool first);

// Reports each error text once until it is absent from a sample.
void error_events(EventLog& log, std::unordered_set<std::string>& known, std::span<const std::string> errors);

}  // namespace corvane
