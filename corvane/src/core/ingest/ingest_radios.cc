/*
 * Turns the interfaces of one sample into a flat radio list and fills it in passes. build_radios
 * runs first: it creates the entries and measures channel load against the survey readings kept
 * from earlier calls, which it then replaces. apply_hostapd and count_stations work in place on
 * the finished list, matching by interface name and link id, and neither reads what the other
 * writes. The survey map and the history handed in carry the state between calls.
 */
#include "ingest_radios.h"

#include "numbers.h"
#include "state.h"
#include "util.h"

namespace corvane {
namespace {

template <typename T>
std::optional<T> either(const std::optional<T>& own, const std::optional<T>& fallback) {
  return own ? own : fallback;
}

Radio radio_for(const IwInterface& i, std::optional<uint32_t> link_id, const IwLink* link) {
  Radio r;
  r.iface = i.name;
  r.phy = "phy" + std::to_string(i.phy);
  r.link = link_id;
  r.ssid = i.ssid;
  r.kind = i.kind;
  if (link) {
    // Field by field: a link lacking one value takes the interface's.
    r.freq = either(link->freq, i.freq);
    r.channel = either(link->channel, i.channel);
    r.width = either(link->width, i.width);
    r.center1 = either(link->center1, i.center1);
    r.txpower = either(link->txpower, i.txpower);
    r.addr = either(link->addr, i.addr);
  } else {
    r.freq = i.freq;
    r.channel = i.channel;
    r.width = i.width;
    r.center1 = i.center1;
    r.txpower = i.txpower;
    r.addr = i.addr;
  }
  // The second centre and the bitmap describe the channel line they came
  // with: a link that has its own channel has no bitmap when it shows none.
  bool own_channel = link && link->freq;
  r.center2 = own_channel ? link->center2 : i.center2;
  r.punct = own_channel ? link->punct : i.punct;
  // Derived from the merged frequency, so it has to follow the choice between link and interface
  // above.
  r.band = band_label(r.freq);
  return r;
}

// `active` must be above zero, which apply_survey_shares ensures. Busy time going from 1000 to
// 1450 ms over 2000 ms of active time gives 450 * 100 / 2000 = 22.5.
std::optional<double> share(std::optional<uint64_t> cur, std::optional<uint64_t> prev, double active) {
  if (!cur || !prev || *cur < *prev) return std::nullopt;
  return round_to(static_cast<double>(*cur - *prev) * 100.0 / active, 1);
}

void measure_channel_load(const std::string& iface, const SurveyMap& survey, PrevSurveyMap& prev_survey,
                          HistoryState& history, double now, Radio& r) {
  if (!r.freq) return;
  auto list = survey.find(iface);
  if (list == survey.end()) return;
  const SurveyEntry* cur = nullptr;
  for (const SurveyEntry& e : list->second) {
    // An entry on the radio's frequency that is not in use is a stale
    // reading of an off-channel scan, never the radio's own.
    if (e.freq == *r.freq && e.in_use) {
      cur = &e;
      break;
    }
  }
  if (!cur) return;
  // Noise is a direct reading, so it is set even on the first sight of a frequency, when there is
  // nothing to form shares from.
  r.noise = cur->noise;
  std::string freq = std::to_string(cur->freq);
  // The frequency is part of the key, so after a channel change the counters are not compared with
  // those of the old channel.
  std::string key = "svy|" + iface + "|" + freq;
  auto prev = prev_survey.find(key);
  if (prev != prev_survey.end()) apply_survey_shares(prev->second, *cur, r);
  // Stored after the comparison, which needs the old reading, and stored even when no share came
  // out: after a counter reset the next call then measures from the new values.
  prev_survey.insert_or_assign(std::move(key), *cur);

  std::string base = "chan:" + iface + ":" + freq;
  history_record(history, base + ":busy", r.busy_pct, now);
  history_record(history, base + ":tx", r.tx_pct, now);
  history_record(history, base + ":rx", r.rx_pct, now);
  r.history_key = base + ":busy";
}

}  // namespace

void apply_survey_shares(const SurveyEntry& prev, const SurveyEntry& cur, Radio& radio) {
  // An equal active time would make share divide by zero, and a smaller one would wrap the
  // unsigned subtraction below. The radio's shares stay as they were then.
  if (!prev.active_ms || !cur.active_ms || *cur.active_ms <= *prev.active_ms) return;
  double active = static_cast<double>(*cur.active_ms - *prev.active_ms);
  radio.busy_pct = share(cur.busy_ms, prev.busy_ms, active);
  radio.tx_pct = share(cur.transmit_ms, prev.transmit_ms, active);
  radio.rx_pct = share(cur.receive_ms, prev.receive_ms, active);
}

std::vector<Radio> build_radios(std::span<const IwInterface> interfaces, const SurveyMap& survey,
                                PrevSurveyMap& prev_survey, HistoryState& history, double now) {
  std::vector<Radio> radios;
  for (const IwInterface& i : interfaces) {
    size_t first = radios.size();
    if (i.links.empty()) {
      radios.push_back(radio_for(i, std::nullopt, nullptr));
    } else {
      for (const auto& [id, link] : i.links) radios.push_back(radio_for(i, id, &link));
    }
    // Covers just the radios appended for this interface; they share its survey list, and each
    // one's frequency picks the entry.
    for (size_t k = first; k < radios.size(); ++k) {
      measure_channel_load(i.name, survey, prev_survey, history, now, radios[k]);
    }
  }
  return radios;
}

void apply_hostapd(std::span<Radio> radios, const HostapdMap& hostapd, const HostapdLinkStatuses& links) {
  for (Radio& r : radios) {
    const std::map<std::string, std::string>* status = nullptr;
    // A radio without a link id owns the interface's status outright; a link has to find a status
    // of its own or match by frequency below.
    bool own = !r.link;
    if (r.link) {
      auto per_link = links.find(r.iface);
      if (per_link != links.end()) {
        auto found = per_link->second.find(*r.link);
        if (found != per_link->second.end()) {
          status = &found->second;
          own = true;
        }
      }
    }
    if (!status) {
      auto plain = hostapd.find(r.iface);
      if (plain == hostapd.end()) continue;
      status = &plain->second;
    }
    // 802.11be is a setting of the whole interface.
    if (auto be = status->find("ieee80211be"); be != status->end()) r.eht = be->second == "1";
    // The state is a radio's own: the plain status of an AP MLD is its
    // first link's, which it names by frequency.
    if (!own) {
      auto freq = status->find("freq");
      // With links on 2437, 5180 and 6135 MHz and a plain status naming 5180, all three take its
      // 802.11be flag but only the 5180 link takes its state.
      own = freq != status->end() && r.freq && parse_whole<uint32_t>(freq->second) == r.freq;
    }
    if (auto state = status->find("state"); own && state != status->end()) r.hostapd_state = state->second;
  }
}

void count_stations(std::span<Radio> radios, std::span<const Station> stations) {
  std::unordered_map<RadioKey, uint64_t, RadioKeyHash> counts;
  for (const Station& s : stations) {
    if (s.links.empty()) {
      ++counts[RadioKey{s.iface, std::nullopt}];
    } else {
      // A client with three links counts once on each of them, so the sum over the radios can
      // exceed the number of clients.
      for (const StationLink& l : s.links) ++counts[RadioKey{s.iface, l.id}];
    }
  }
  auto count = [&](const std::string& iface, std::optional<uint32_t> link) -> uint64_t {
    auto it = counts.find(RadioKey{iface, link});
    return it == counts.end() ? 0 : it->second;
  };
  for (Radio& r : radios) {
    r.stations = count(r.iface, r.link);
    // Clients without link entries cannot be placed on one link, so every link radio of the
    // interface shows the same number; adding it up over the links would count them repeatedly.
    r.stations_unlinked = r.link ? count(r.iface, std::nullopt) : 0;
  }
}

}  // namespace corvane
