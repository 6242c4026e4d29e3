/*
 * Completes a list of stations that already exists, pairing stations by mac and links by id within
 * a station. Both merges look a link up, update it or append it, and end in the same sort, which
 * also recomputes mlo.
 */
#include "sources_merge.h"

#include <algorithm>

namespace corvane {

namespace {

// Returns the first match. The pointer aims into st.links, so appending a link may invalidate it.
StationLink* find_link(Station& st, uint32_t id) {
  for (auto& l : st.links) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

template <typename T>
void fill_absent(std::optional<T>& target, const std::optional<T>& from) {
  if (!target && from) target = from;
}

}  // namespace

void sort_station_links(Station& station) {
  std::stable_sort(station.links.begin(), station.links.end(),
                   [](const StationLink& a, const StationLink& b) { return a.id < b.id; });
  // Entries are counted, not distinct ids: two links that both have id 0 still set it.
  station.mlo = station.links.size() >= 2;
}

void add_debugfs_links(Station& station, const std::vector<DebugfsLink>& entries) {
  for (const auto& e : entries) {
    StationLink* link = find_link(station, e.id);
    if (link == nullptr) {
      link = &station.links.emplace_back();
      link->id = e.id;
    }
    // Also serves the link just appended, whose address is still absent.
    if (!link->stats.addr && e.addr) link->stats.addr = e.addr;
  }
  sort_station_links(station);
}

void merge_nl_stations(std::span<Station> stations, const std::vector<NlStation>& nl) {
  for (const auto& ns : nl) {
    auto it = std::find_if(stations.begin(), stations.end(), [&](const Station& s) { return s.mac == ns.mac; });
    if (it == stations.end()) continue;
    Station& st = *it;
    for (const auto& nlink : ns.links) {
      if (StationLink* link = find_link(st, nlink.id)) {
        // The address is moved out first because the next assignment overwrites the whole stats.
        std::optional<std::string> kept = std::move(link->stats.addr);
        link->stats = nlink.stats;
        if (!link->stats.addr) link->stats.addr = std::move(kept);
      } else {
        StationLink& added = st.links.emplace_back();
        added.id = nlink.id;
        added.stats = nlink.stats;
      }
    }
    sort_station_links(st);
    if (ns.info) {
      fill_absent(st.stats.airtime_weight, ns.info->airtime_weight);
      fill_absent(st.stats.tx_airtime_us, ns.info->tx_airtime_us);
      fill_absent(st.stats.rx_airtime_us, ns.info->rx_airtime_us);
      fill_absent(st.stats.tx_rate, ns.info->tx_rate);
      fill_absent(st.stats.rx_rate, ns.info->rx_rate);
    }
  }
}

}  // namespace corvane
