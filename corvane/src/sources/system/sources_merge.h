// How one interface's stations from the iw dump are completed by the other
// two views of them: the driver's debugfs link entries and the nl80211
// station dump. Pure: the inputs are already read; nothing here runs a
// command, opens a file or adds a station that iw did not list.
#pragma once

#include <span>
#include <vector>

#include "debugfs.h"
#include "model.h"
#include "nl80211.h"

namespace corvane {

// Links ascending by id (stable, so duplicates keep their order) and `mlo`
// set for two or more.
void sort_station_links(Station& station);

// Adds a bare link for every debugfs entry whose id the station lacks, and
// gives a link without an address the entry's address. Then sorts.
void add_debugfs_links(Station& station, const std::vector<DebugfsLink>& entries);

// nl80211 statistics into the stations iw listed (matched by mac, first
// match): per-link statistics replace those of the link with the same id
// (which keeps its address when nl80211 has none) or arrive as a new link;
// station-level airtime weight, airtime counters and rates fill only what iw
// left absent. Stations nl80211 alone knows are ignored.
void merge_nl_stations(std::span<Station> stations, const std::vector<NlStation>& nl);

}  // namespace corvane
