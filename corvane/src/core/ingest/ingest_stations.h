// The station side of the ingest: traffic rates and retry shares from
// cumulative counters, link frequencies from the interface's MLO links, the
// per-band traffic totals and signal-to-noise ratios. Pure over the maps it
// is handed; it never locks and never records history itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model.h"
#include "sample.h"
#include "state.h"

namespace corvane {

using PrevCounterMap = std::unordered_map<std::string, PrevCounters>;

// Fills mbps_tx, mbps_rx and retry_pct of `stats` from the counters stored
// under `key` and stores the current ones there with `mono`, whatever the
// outcome. Returns the monotonic seconds the values were measured over:
// since the previous sample of that key, however many samples missed it in
// between. A counter that went backwards or a non-positive time step yields
// no value for this sample, and so does a new association: a client
// `connected_s` seconds ago (the driver's whole seconds) that connected after
// the previous sample, whose counters may have grown past the old ones.
std::optional<double> rate_step(PrevCounterMap& prev, const std::string& key, LinkStats& stats, double mono,
                                std::optional<uint64_t> connected_s);

// "sta|iface|mac" and "sta|iface|mac|link".
std::string station_counter_key(const Station& s);
std::string link_counter_key(const Station& s, uint32_t link);

// (interface name, link id) -> the interface's MLO link of that id.
using LinkTable = std::unordered_map<RadioKey, const IwLink*, RadioKeyHash>;
LinkTable build_link_table(std::span<const IwInterface> interfaces);

// Copies freq, channel and band of the interface link into a station link
// found in the table; one not found keeps what the source delivered.
void apply_link_table(const LinkTable& table, const std::string& iface, StationLink& link);

// The seconds the rates of one station were measured over (rate_step's
// answers): the station's own, and one per link in the station's order.
struct RateSecs {
  std::optional<double> station;
  std::vector<std::optional<double>> links;
};

// One direction of a band: the sum of its rates, and each rate summed with
// the seconds it was measured over (0 where that is not known).
struct BandSum {
  double sum = 0.0;
  std::vector<MeasuredRate> terms;
};

// Band label -> (transmit, receive), labels ascending.
using BandTotals = std::map<std::string, std::pair<BandSum, BandSum>>;

// The per-band totals of this sample, seeded with every band a radio
// carries. Nothing when stations exist but none has a rate yet (so the
// first sample after start records no zero totals). `secs`, when given,
// holds one entry per station.
std::optional<BandTotals> band_totals(std::span<const Station> stations, std::span<const Radio> radios,
                                      std::span<const RateSecs> secs = {});

// Sets `snr` of every station and station link from the radios' noise; a
// client that is not MLO and whose link has no SNR of its own gets the one
// the steering judges it by (`client_snr` on its current radio).
void apply_snr(std::span<Station> stations, std::span<const Radio> radios);

}  // namespace corvane
