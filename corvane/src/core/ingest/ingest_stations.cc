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

std::optional<double> mbps(std::optional<uint64_t> now, std::optional<uint64_t> before, double dt) {
  auto d = delta(now, before);
  if (!d) return std::nullopt;
  return round_to(static_cast<double>(*d) * 8.0 / dt / 1000000.0, 2);
}

}  // namespace

void rate_step(PrevCounterMap& prev, const std::string& key, LinkStats& stats, double now) {
  stats.mbps_tx.reset();
  stats.mbps_rx.reset();
  stats.retry_pct.reset();
  auto it = prev.find(key);
  if (it != prev.end()) {
    const PrevCounters& p = it->second;
    double dt = now - p.time;
    if (dt > 0) {
      stats.mbps_tx = mbps(stats.tx_bytes, p.tx_bytes, dt);
      stats.mbps_rx = mbps(stats.rx_bytes, p.rx_bytes, dt);
      auto r = delta(stats.tx_retries, p.tx_retries);
      auto n = delta(stats.tx_pkts, p.tx_pkts);
      if (r && n) {
        if (*r == 0 && *n == 0) {
          stats.retry_pct = 0.0;
        } else {
          double rd = static_cast<double>(*r);
          double share = rd * 100.0 / (rd + static_cast<double>(*n));
          stats.retry_pct = round_to(std::min(share, 100.0), 1);
        }
      }
    }
  }
  PrevCounters next{now, stats.tx_bytes, stats.rx_bytes, stats.tx_pkts, stats.tx_retries};
  // The entry found above is still valid: nothing was inserted since.
  if (it != prev.end()) {
    it->second = next;
  } else {
    prev.emplace(key, next);
  }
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
  link.freq = it->second->freq;
  link.channel = it->second->channel;
  link.band = band_label(link.freq);
}

std::optional<BandTotals> band_totals(std::span<const Station> stations, std::span<const Radio> radios) {
  BandTotals totals;
  for (const Radio& r : radios) {
    if (r.band) totals.try_emplace(*r.band, 0.0, 0.0);
  }
  auto add = [&](const std::string& label, const LinkStats& s) {
    auto& sums = totals.try_emplace(label, 0.0, 0.0).first->second;
    sums.first += s.mbps_tx.value_or(0.0);
    sums.second += s.mbps_rx.value_or(0.0);
  };
  bool contributed = false;
  for (const Station& s : stations) {
    bool link_rates = std::any_of(s.links.begin(), s.links.end(), [](const StationLink& l) {
      return l.stats.mbps_tx || l.stats.mbps_rx;
    });
    if (link_rates) {
      for (const StationLink& l : s.links) add(l.band.value_or("?"), l.stats);
      contributed = true;
    } else if (s.stats.mbps_tx || s.stats.mbps_rx) {
      std::string label = "MLD";
      if (s.links.empty()) {
        std::set<std::string_view> bands;
        for (const Radio& r : radios) {
          if (r.iface == s.iface && r.band) bands.insert(*r.band);
        }
        if (bands.size() == 1) label = std::string(*bands.begin());
      }
      add(label, s.stats);
      contributed = true;
    }
  }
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
      if (l.stats.snr && (!s.stats.snr || *l.stats.snr > *s.stats.snr)) s.stats.snr = l.stats.snr;
    }
    // A client that is not MLO is judged as the steering judges it: a link
    // known only from the driver's link entry has no signal of its own, and
    // the station's own signal then stands for it.
    if (!s.stats.snr && s.links.size() <= 1) {
      const std::vector<const Radio*> own = radios_of_iface(radios, s);
      if (auto cur = current_link(s, own)) s.stats.snr = client_snr(s, *cur->radio);
    }
  }
}

}  // namespace corvane
