/*
 * Derives rates, retry shares, signal-to-noise ratios and band totals for the stations of one
 * sample. Only rate_step carries something between calls: the counter map it is handed, under keys
 * that keep a station apart from its links. Order matters, because band_totals reads the rates
 * rate_step writes and the bands apply_link_table sets, and apply_snr reads the noise already
 * stored in the radios. A link table points into the interfaces it was built from, so they must
 * outlive it unchanged.
 */
#include "ingest_stations.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "steering.h"
#include "util.h"

namespace corvane {
namespace {

// The delta of a cumulative counter; nothing when either side is missing or
// the counter went backwards (a driver reset or re-association).
std::optional<uint64_t> delta(std::optional<uint64_t> now, std::optional<uint64_t> before) {
  if (!now || !before || *now < *before) return std::nullopt;
  return *now - *before;
}

// `dt` is in seconds and must be above zero, which rate_step checks. 2,500,000 bytes in 2 s are
// 20,000,000 bits, so 10.0.
std::optional<double> mbps(std::optional<uint64_t> now, std::optional<uint64_t> before, double dt) {
  auto d = delta(now, before);
  if (!d) return std::nullopt;
  return round_to(static_cast<double>(*d) * 8.0 / dt / 1000000.0, 2);
}

}  // namespace

std::optional<double> rate_step(PrevCounterMap& prev, const std::string& key, LinkStats& stats, double mono,
                                std::optional<uint64_t> connected_s) {
  // Cleared first, so that every path without a measurement leaves the values absent instead of
  // showing older ones.
  stats.mbps_tx.reset();
  stats.mbps_rx.reset();
  stats.retry_pct.reset();
  std::optional<double> measured;
  auto it = prev.find(key);
  if (it != prev.end()) {
    const PrevCounters& p = it->second;
    const double dt = mono - p.time;
    // The driver counts connected time in whole seconds, rounded down: a
    // client there at the previous sample reads at least dt - 1.
    const bool associated_since = connected_s && static_cast<double>(*connected_s) + 1.0 < dt;
    // With dt = 10 a client connected for 8 s is new (8 + 1 < 10) and gets no rates, while one at
    // 9 s passes. An unknown connected time does not hold the rates back.
    if (dt > 0 && !associated_since) {
      stats.mbps_tx = mbps(stats.tx_bytes, p.tx_bytes, dt);
      stats.mbps_rx = mbps(stats.rx_bytes, p.rx_bytes, dt);
      auto r = delta(stats.tx_retries, p.tx_retries);
      auto n = delta(stats.tx_pkts, p.tx_pkts);
      if (r && n) {
        // An idle client would otherwise give 0 / 0 below.
        if (*r == 0 && *n == 0) {
          stats.retry_pct = 0.0;
        } else {
          double rd = static_cast<double>(*r);
          // The share is of retries and packets together: 25 retries beside 75 packets give 25.0.
          double share = rd * 100.0 / (rd + static_cast<double>(*n));
          stats.retry_pct = round_to(std::min(share, 100.0), 1);
        }
      }
      // A retry share alone does not count as measured; the returned time belongs to the rates.
      if (stats.mbps_tx || stats.mbps_rx) measured = dt;
    }
  }
  // Replaced even when the values were refused, so that after a reset the next sample has a fresh
  // baseline.
  PrevCounters next{mono, stats.tx_bytes, stats.rx_bytes, stats.tx_pkts, stats.tx_retries};
  // The entry found above is still valid: nothing was inserted since.
  if (it != prev.end()) {
    it->second = next;
  } else {
    prev.emplace(key, next);
  }
  return measured;
}

std::string station_counter_key(const Station& s) {
  std::string k;
  k.reserve(6 + s.iface.size() + s.mac.size());
  k.append("sta|").append(s.iface).append("|").append(s.mac);
  return k;
}

std::string link_counter_key(const Station& s, uint32_t link) {
  std::string k = station_counter_key(s);
  char buf[16];
  // A 32-bit number has at most 10 digits, so the buffer always suffices and the error code needs
  // no check.
  auto r = std::to_chars(buf, buf + sizeof buf, link);
  k.push_back('|');
  k.append(buf, r.ptr);
  return k;
}

LinkTable build_link_table(std::span<const IwInterface> interfaces) {
  LinkTable table;
  for (const IwInterface& i : interfaces) {
    for (const auto& [id, link] : i.links) table[RadioKey{i.name, id}] = &link;
  }
  return table;
}

void apply_link_table(const LinkTable& table, const std::string& iface, StationLink& link) {
  auto it = table.find(RadioKey{iface, link.id});
  if (it == table.end()) return;
  // Once the link is in the table, its frequency and channel replace the source's even where they
  // are absent.
  link.freq = it->second->freq;
  link.channel = it->second->channel;
  link.band = band_label(link.freq);
}

std::optional<BandTotals> band_totals(std::span<const Station> stations, std::span<const Radio> radios,
                                      std::span<const RateSecs> secs) {
  BandTotals totals;
  for (const Radio& r : radios) {
    if (r.band) totals.try_emplace(*r.band);
  }
  auto add_one = [](BandSum& sum, std::optional<double> rate, std::optional<double> over) {
    if (!rate) return;
    sum.sum += *rate;
    sum.terms.push_back(MeasuredRate{*rate, over.value_or(0.0)});
  };
  auto add = [&](const std::string& label, const LinkStats& s, std::optional<double> over) {
    auto& [tx, rx] = totals.try_emplace(label).first->second;
    add_one(tx, s.mbps_tx, over);
    add_one(rx, s.mbps_rx, over);
  };
  bool contributed = false;
  for (size_t i = 0; i < stations.size(); ++i) {
    const Station& s = stations[i];
    // `secs` may be empty or shorter than the station list; the time then goes in as 0.
    const RateSecs* own = i < secs.size() ? &secs[i] : nullptr;
    bool link_rates = std::any_of(s.links.begin(), s.links.end(), [](const StationLink& l) {
      return l.stats.mbps_tx || l.stats.mbps_rx;
    });
    // Link rates take precedence over the station's own, so no station is added both ways.
    if (link_rates) {
      for (size_t k = 0; k < s.links.size(); ++k) {
        const StationLink& l = s.links[k];
        add(l.band.value_or("?"), l.stats, own && k < own->links.size() ? own->links[k] : std::nullopt);
      }
      contributed = true;
    } else if (s.stats.mbps_tx || s.stats.mbps_rx) {
      // The label falls back to "MLD" when the band is not certain: the station has links but none
      // with a rate, or its interface's radios show no band or several. Two radios on the same
      // band still give that band, as the set drops duplicates.
      std::string label = "MLD";
      if (s.links.empty()) {
        std::set<std::string_view> bands;
        for (const Radio& r : radios) {
          if (r.iface == s.iface && r.band) bands.insert(*r.band);
        }
        if (bands.size() == 1) label = std::string(*bands.begin());
      }
      add(label, s.stats, own ? own->station : std::nullopt);
      contributed = true;
    }
  }
  // Without any stations the zero totals are genuine and are returned.
  if (!contributed && !stations.empty()) return std::nullopt;
  return totals;
}

void apply_snr(std::span<Station> stations, std::span<const Radio> radios) {
  for (Station& s : stations) {
    for (StationLink& l : s.links) {
      l.stats.snr.reset();
      auto radio = std::find_if(radios.begin(), radios.end(), [&](const Radio& r) {
        return r.iface == s.iface && r.link && *r.link == l.id;
      });
      if (radio != radios.end() && l.stats.signal && radio->noise) {
        l.stats.snr = snr_db(*l.stats.signal, *radio->noise);
      }
    }
    s.stats.snr.reset();
    for (const StationLink& l : s.links) {
      // The best link stands for the station: 24 and 31 dB give 31.
      if (l.stats.snr && (!s.stats.snr || *l.stats.snr > *s.stats.snr)) s.stats.snr = l.stats.snr;
    }
    // A client that is not MLO is judged as the steering judges it: a link
    // known only from the driver's link entry has no signal of its own, and
    // the station's own signal then stands for it.
    if (!s.stats.snr && s.links.size() <= 1) {
      const std::vector<const Radio*> own = radios_of_iface(radios, s);
      // When no current link is found, the ratio stays absent.
      if (auto cur = current_link(s, own)) s.stats.snr = client_snr(s, *cur->radio);
    }
  }
}

}  // namespace corvane
