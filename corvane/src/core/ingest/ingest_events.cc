/*
 * Turns the difference between two successive samples into log lines. Each event function is
 * handed its own memory of the last sample, compares the new data with it and overwrites it in the
 * same pass, so a call must see every sample once and in order. Radios, stations and errors
 * missing from the new sample are also dropped from memory, while radar-monitor and hostapd
 * entries stay and are compared again when they return. The text helpers build the labels that
 * both the messages and the hostapd map keys use.
 */
#include "ingest_events.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "numbers.h"

namespace corvane {
namespace {

// A set makes the comparison independent of the order in which links are listed: 2, 0 and 0, 2
// count as the same link set.
std::set<uint32_t> link_ids(const Station& s) {
  std::set<uint32_t> ids;
  for (const StationLink& l : s.links) ids.insert(l.id);
  return ids;
}

// Frequency is compared as well because a channel number repeats across bands: channel 1 exists at
// 2412 MHz and at 5955 MHz.
bool same_channel(const RadioChannel& a, const RadioChannel& b) {
  return a.freq == b.freq && a.width == b.width && a.channel == b.channel;
}

// An absent "state" stays distinct from an empty one, so going from one to the other counts as a
// change.
std::optional<std::string> state_of(const std::map<std::string, std::string>& status) {
  auto it = status.find("state");
  if (it == status.end()) return std::nullopt;
  return it->second;
}

// Text that parses to infinity or NaN is refused too.
bool is_number(std::string_view text) {
  auto v = parse_decimal(text);
  return v && std::isfinite(*v);
}

}  // namespace

std::string channel_text(std::optional<uint32_t> v) { return v ? std::to_string(*v) : "?"; }

std::string link_set_text(const std::set<uint32_t>& ids) {
  std::string out = "{";
  for (auto it = ids.begin(); it != ids.end(); ++it) {
    if (it != ids.begin()) out += ", ";
    out += std::to_string(*it);
  }
  out += '}';
  return out;
}

std::string radio_label(const std::string& iface, std::optional<uint32_t> link) {
  return link ? iface + " link " + std::to_string(*link) : iface;
}

void radio_events(EventLog& log, PrevRadioMap& prev, std::span<const Radio> radios, bool first) {
  std::unordered_set<RadioKey, RadioKeyHash> current;
  for (const Radio& r : radios) {
    RadioKey key{r.iface, r.link};
    current.insert(key);
    RadioChannel now{r.freq, r.width, r.channel};
    auto [it, inserted] = prev.try_emplace(key, now);
    // Copied before the next line overwrites the entry, since `it` refers to the stored value.
    RadioChannel before = it->second;
    it->second = now;
    if (first) continue;
    std::string label = radio_label(r.iface, r.link);
    if (inserted) {
      log.push_event("info", "channel",
                     label + ": appeared on channel " + channel_text(now.channel) + " (" +
                         channel_text(now.width) + " MHz)");
    } else if (!same_channel(before, now)) {
      log.push_event("warn", "channel",
                     label + ": channel " + channel_text(before.channel) + " (" + channel_text(before.width) +
                         " MHz) -> " + channel_text(now.channel) + " (" + channel_text(now.width) + " MHz)");
    }
  }
  // Sorted so that several disappearances in one sample read the same way
  // every time.
  std::vector<RadioKey> gone;
  // Keys are collected first because erasing inside this loop would invalidate its iterator.
  for (const auto& [key, _] : prev) {
    if (!current.contains(key)) gone.push_back(key);
  }
  // An absent link orders before any number, so an interface's plain radio precedes its links.
  std::sort(gone.begin(), gone.end(),
            [](const RadioKey& a, const RadioKey& b) { return std::tie(a.iface, a.link) < std::tie(b.iface, b.link); });
  for (const RadioKey& key : gone) {
    prev.erase(key);
    log.push_event("warn", "channel", radio_label(key.iface, key.link) + ": radio disappeared");
  }
}

void station_events(EventLog& log, PrevStationMap& prev, std::span<const Station> stations, bool first) {
  std::unordered_set<std::string> current;
  for (const Station& s : stations) {
    current.insert(s.mac);
    StationView now{s.iface, link_ids(s)};
    auto it = prev.find(s.mac);
    if (it == prev.end()) {
      if (!first) {
        std::string links = s.mlo ? "MLO, links " + link_set_text(now.links) : "single link";
        log.push_event("info", "station", s.mac + " joined " + s.iface + " (" + links + ")");
      }
      // Stored only after the message is built, because the move empties `now`.
      prev.emplace(s.mac, std::move(now));
      continue;
    }
    // A move to another interface with the same links is a roam inside
    // this access point and not worth an event.
    if (!first && it->second.links != now.links) {
      log.push_event("info", "link",
                     s.mac + ": link set " + link_set_text(it->second.links) + " -> " + link_set_text(now.links));
    }
    // The interface is refreshed here even when no event was logged.
    it->second = std::move(now);
  }
  std::vector<std::string> gone;
  for (const auto& [mac, _] : prev) {
    if (!current.contains(mac)) gone.push_back(mac);
  }
  std::sort(gone.begin(), gone.end());
  for (const std::string& mac : gone) {
    prev.erase(mac);
    log.push_event("info", "station", mac + " left");
  }
}

void rdd_events(EventLog& log, PrevRddMap& prev, std::span<const HwStats> hw, bool first) {
  for (const HwStats& h : hw) {
    auto [it, inserted] = prev.try_emplace(h.phy, h.rdd);
    // A phy seen for the first time is stored silently, even after the first sample.
    if (inserted) continue;
    std::optional<std::string> before = std::move(it->second);
    it->second = h.rdd;
    if (!first && before != h.rdd) {
      log.push_event("info", "dfs", h.phy + ": rdd_monitor: " + h.rdd.value_or("(unavailable)"));
    }
  }
}

// Link statuses are added beside the interface's plain entry, so "wlan0" and "wlan0 link 1" are
// tracked separately.
PrevHostapdMap hostapd_by_label(PrevHostapdMap plain, const HostapdLinkStatuses& links) {
  for (const auto& [iface, per_link] : links) {
    for (const auto& [id, status] : per_link) plain.insert_or_assign(radio_label(iface, id), status);
  }
  return plain;
}

void hostapd_events(EventLog& log, PrevHostapdMap& prev, const PrevHostapdMap& current, bool first) {
  for (const auto& [label, status] : current) {
    auto it = prev.find(label);
    std::optional<std::string> before = it == prev.end() ? std::nullopt : state_of(it->second);
    std::optional<std::string> now = state_of(status);
    if (!first && before != now) {
      // Either side counts, so both ENABLED -> DFS and DFS -> ENABLED are logged as warnings of
      // kind "dfs".
      bool dfs = before == "DFS" || now == "DFS";
      std::string suffix;
      // hostapd writes "N/A" there whenever no check runs.
      auto cac = status.find("cac_time_left_seconds");
      if (cac != status.end() && is_number(cac->second)) suffix = " (CAC " + cac->second + " s left)";
      log.push_event(dfs ? "warn" : "info", dfs ? "dfs" : "system",
                     "hostapd " + label + ": state " + before.value_or("") + " -> " + now.value_or("") + suffix);
    }
    // Runs on the first sample too, which gives the next one its baseline.
    prev.insert_or_assign(label, status);
  }
}

void error_events(EventLog& log, std::unordered_set<std::string>& known, std::span<const std::string> errors) {
  for (const std::string& e : errors) {
    // The insert succeeds only for a text not yet known, so a duplicate within one sample is
    // logged once.
    if (known.insert(e).second) log.push_event("warn", "system", e);
  }
  std::unordered_set<std::string_view> present(errors.begin(), errors.end());
  // Forgetting absent texts re-arms them: with samples A, A, none, A, the first and the fourth log
  // an event.
  std::erase_if(known, [&](const std::string& e) { return !present.contains(e); });
}

}  // namespace corvane
