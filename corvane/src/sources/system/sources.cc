/*
 * Builds one Sample per poll by running iw commands one after another and joining netlink, hostapd
 * and debugfs data to what they report. sample() picks the phys, lists the interfaces, collects
 * stations per interface, then passes the accepted interfaces to the hostapd and scan steps, which
 * fill the same Sample. Between polls the object keeps the nl80211 socket, the times of the slow
 * dumps and the event queue it shares with a detached follower thread. Only that queue has a lock,
 * so calls of sample() on one object must not overlap.
 */
#include "sources.h"

#include <algorithm>
#include <chrono>

#include "command.h"
#include "iwparse.h"
#include "named_thread.h"
#include "sources_hostapd.h"
#include "sources_merge.h"
#include "tools.h"
#include "util.h"

namespace corvane {

bool scan_dump_due(std::optional<double> last, double now) {
  return !last || now - *last >= SCAN_DUMP_EVERY_S;
}

bool phy_info_due(std::optional<double> last, double now, bool complete) {
  if (!last) return true;
  double since = now - *last;
  // With 45 s gone, an incomplete fetch is due again (45 >= 30), while a complete one waits until
  // 600 s have passed.
  return since >= PHY_INFO_EVERY_S || (!complete && since >= PHY_INFO_RETRY_S);
}

bool channel_lists_complete(const std::vector<std::string>& phys, const std::set<std::string>& fetched) {
  // No phys counts as complete, so a machine without any stays on the slow schedule instead of the
  // retry one.
  if (phys.empty()) return true;
  if (fetched.empty()) return false;
  return std::all_of(phys.begin(), phys.end(), [&](const std::string& p) { return fetched.contains(p); });
}

double scan_time(double now, const std::unordered_map<std::string, std::vector<ScanBss>>& bss) {
  std::optional<uint64_t> freshest;
  for (const auto& [iface, list] : bss) {
    for (const auto& b : list) {
      if (b.last_seen_ms && (!freshest || *b.last_seen_ms < *freshest)) freshest = b.last_seen_ms;
    }
  }
  // Ages are in milliseconds: with now = 1000.0 and ages of 2500 and 400, the smallest wins and
  // the result is 999.6.
  return now - static_cast<double>(freshest.value_or(0)) / 1000.0;
}

namespace {

std::expected<std::string, std::string> run_tool(const ToolCommand& cmd) {
  return run_command(cmd.program, cmd.args, cmd.limit);
}

}  // namespace

SystemSource::SystemSource(SystemSourceSettings settings) : settings_(std::move(settings)) {
  if (!settings_.mono) settings_.mono = mono_now;
}

std::expected<void, std::string> SystemSource::start_follower() {
  auto queue = std::make_shared<IwEventQueue>();
  // Unnamed and detached: it follows the event stream for the life of the
  // process. Its arguments are moved in, not copied: an allocation there
  // would come before the follower's own guard.
  auto started = spawn_detached(nullptr, [iw = settings_.iw, queue]() mutable {
    follow_iw_events(std::move(iw), std::move(queue));
  });
  // The handle is stored only after the thread has started, since sample() takes an empty handle
  // as the sign to try again. From here both sides share ownership of the queue.
  if (started) iw_events_ = std::move(queue);
  return started;
}

void SystemSource::stations_of(const IwInterface& iface, Sample& s) {
  auto out = run_tool(iw_station_dump(settings_.iw, iface.name));
  if (!out) {
    s.errors.push_back(std::move(out.error()));
    return;
  }
  std::string phy = "phy" + std::to_string(iface.phy);
  for (Station& st : parse_station_dump(*out)) {
    st.phy = phy;
    add_debugfs_links(st, debugfs_links(phy, st.iface, st.mac, settings_.debugfs));
    s.stations.push_back(std::move(st));
  }
}

// The stations from `first` on in `s.stations` are this interface's.
void SystemSource::nl80211_merge(const IwInterface& iface, size_t first, Sample& s) {
  if (!nl_) {
    auto opened = settings_.nl.open();
    if (!opened) {
      s.errors.push_back("nl80211: " + opened.error() + "; per-link statistics unavailable (iw only)");
      return;
    }
    nl_ = std::move(*opened);
  }
  auto dumped = settings_.nl.dump(*nl_, *iface.ifindex);
  if (!dumped) {
    // A socket that failed once is not trusted for the next dump.
    nl_.reset();
    s.errors.push_back("nl80211 station dump on " + iface.name + ": " + dumped.error());
    return;
  }
  // The subspan starts at `first`, so stations gathered from earlier interfaces are left alone.
  merge_nl_stations(std::span<Station>(s.stations).subspan(first), *dumped);
}

void SystemSource::hostapd_of(const std::vector<const IwInterface*>& accepted, Sample& s) {
  const HostapdSettings& hostapd = *settings_.hostapd;
  // One deadline covers both rounds, so the plain queries further down get only the time the link
  // queries left over.
  const auto deadline = std::chrono::steady_clock::now() + STATUS_LIMIT;
  std::vector<HostapdQuery> queries;
  for (const IwInterface* iface : accepted) {
    if (iface->links.empty()) queries.push_back(HostapdQuery{iface->name, std::nullopt});
    for (const auto& [id, link] : iface->links) queries.push_back(HostapdQuery{iface->name, id});
  }
  std::vector<HostapdAnswer> answers = read_hostapd_statuses(hostapd, queries, deadline);

  // A query that timed out is told; any other failure only leaves the
  // status out, as hostapd may simply not serve that interface.
  auto keep = [&s](const HostapdQuery& q, HostapdAnswer& a) {
    if (a.status) {
      if (q.link) {
        s.hostapd_links[q.iface][*q.link] = std::move(*a.status);
      } else {
        s.hostapd[q.iface] = std::move(*a.status);
      }
    } else if (a.timed_out) {
      s.errors.push_back(std::move(a.status.error()));
    }
  };
  std::vector<HostapdQuery> plain;
  for (size_t i = 0; i < queries.size();) {
    // The queries of one interface's links follow each other.
    bool refused = false, timed_out = false;
    size_t end = i;
    for (; end < queries.size() && queries[end].iface == queries[i].iface; ++end) {
      if (queries[end].link && !answers[end].status) {
        if (answers[end].timed_out) {
          timed_out = true;
        } else {
          refused = true;
        }
      }
      keep(queries[end], answers[end]);
    }
    // Say links 0, 1 and 2 were asked and only link 1 was refused: 0 and 2 are kept per link, and
    // one plain query is added for the interface. Had link 2 timed out as well, no plain query
    // would follow.
    if (refused && !timed_out) plain.push_back(HostapdQuery{queries[i].iface, std::nullopt});
    i = end;
  }
  if (plain.empty()) return;
  std::vector<HostapdAnswer> fallback = read_hostapd_statuses(hostapd, plain, deadline);
  for (size_t i = 0; i < plain.size(); ++i) keep(plain[i], fallback[i]);
}

void SystemSource::scan_dumps(const std::vector<const IwInterface*>& accepted, Sample& s) {
  double now = settings_.mono();
  if (!scan_dump_due(last_scan_dump_, now)) return;
  // Noted before the dumps run, so failing ones also wait the full interval rather than being
  // repeated at every poll.
  last_scan_dump_ = now;
  std::unordered_map<std::string, std::vector<ScanBss>> bss;
  for (const IwInterface* iface : accepted) {
    if (auto out = run_tool(iw_scan_dump(settings_.iw, iface->name))) bss[iface->name] = parse_scan_dump(*out);
  }
  bool any = std::any_of(bss.begin(), bss.end(), [](const auto& e) { return !e.second.empty(); });
  if (!any) return;
  // The schedule runs on the monotonic clock, but this time is wall time, so a step of the wall
  // clock does not shift when dumps are due.
  double time = scan_time(wall_now(), bss);
  s.scan = ScanResults{std::move(bss), time};
}

void SystemSource::phy_channel_lists(const std::vector<std::string>& phys, Sample& s) {
  double now = settings_.mono();
  if (!phy_info_due(last_phy_info_, now, channel_lists_complete(phys, channel_phys_))) return;
  last_phy_info_ = now;
  std::unordered_map<std::string, std::vector<ChannelInfo>> channels;
  for (const auto& phy : phys) {
    if (auto out = run_tool(iw_phy_info(settings_.iw, phy))) channels[phy] = parse_phy_info(*out);
  }
  // Replaced, not added to: a phy whose command failed this time counts as missing even if an
  // earlier fetch had it, which brings on the short retry.
  channel_phys_.clear();
  for (const auto& [phy, list] : channels) channel_phys_.insert(phy);
  s.channels = std::move(channels);
}

Sample SystemSource::sample() {
  Sample s;
  // A follower that cannot start is tried again with the next sample.
  if (!iw_events_) {
    if (auto started = start_follower(); !started) s.errors.push_back("iw event: " + started.error());
  }
  // Tested afresh rather than as an else branch, so a follower started just above has its queue
  // read in this same poll.
  if (iw_events_) {
    IwEventBatch batch = iw_events_->take_all();
    s.scan_events = std::move(batch.events);
    for (std::string& notice : batch.notices) s.errors.push_back(std::move(notice));
    s.failures = std::move(batch.failures);
  }

  std::vector<std::string> phys = mt7996_phys(settings_.sysfs);

  if (auto out = run_tool(iw_dev(settings_.iw))) {
    s.interfaces = parse_iw_dev(*out);
  } else {
    s.errors.push_back(std::move(out.error()));
  }

  if (settings_.any_driver) {
    phys = iface_phy_names(s.interfaces);
    // Several interfaces can share a phy, and std::unique drops only neighbouring repeats, hence
    // the sort: phy1, phy0, phy1 becomes phy0, phy1.
    std::sort(phys.begin(), phys.end());
    phys.erase(std::unique(phys.begin(), phys.end()), phys.end());
  } else {
    if (phys.empty()) s.errors.emplace_back(NO_PHY_ERROR);
    retain_ifaces_on_phys(s.interfaces, phys);
  }

  // These pointers refer into s.interfaces, which must not grow, shrink or be reordered until
  // hostapd_of and scan_dumps are done. That is why the AP/VLAN entries are erased only
  // afterwards.
  std::vector<const IwInterface*> accepted;
  for (const IwInterface& iface : s.interfaces) {
    const bool vlan = is_ap_vlan_kind(iface.kind);
    if (!vlan && !is_accepted_kind(iface.kind)) continue;
    size_t first = s.stations.size();
    stations_of(iface, s);
    if (settings_.netlink && iface.ifindex) nl80211_merge(iface, first, s);
    if (vlan) {
      // The kernel lists a WDS or VLAN client only on its AP/VLAN interface;
      // it is a client of the parent's radio, which also answers for it
      // (hostapd has no control socket for an AP/VLAN interface).
      if (const IwInterface* parent = ap_vlan_parent(s.interfaces, iface)) {
        // Renamed only after the station dump and the netlink merge, which work with the AP/VLAN
        // interface itself. Without a parent the stations keep that interface's name.
        for (size_t k = first; k < s.stations.size(); ++k) s.stations[k].iface = parent->name;
      }
      continue;
    }
    accepted.push_back(&iface);
    if (auto out = run_tool(iw_survey_dump(settings_.iw, iface.name))) {
      s.survey[iface.name] = parse_survey_dump(*out);
    }
  }

  if (settings_.hostapd) hostapd_of(accepted, s);
  scan_dumps(accepted, s);
  phy_channel_lists(phys, s);
  // Polled above; an AP/VLAN interface is not a radio of its own.
  std::erase_if(s.interfaces, [](const IwInterface& i) { return is_ap_vlan_kind(i.kind); });

  s.hw = read_debugfs_all(phys, settings_.debugfs);
  // none_of holds for an empty list too, so the first test keeps a poll with no hardware entries
  // from blaming debugfs. A single readable entry is enough to suppress the message.
  if (!s.hw.empty() && std::none_of(s.hw.begin(), s.hw.end(), [](const HwStats& h) { return h.readable; })) {
    s.errors.push_back("debugfs not readable under " + settings_.debugfs +
                       " (run as root, mount debugfs); hardware panels disabled");
  }
  return s;
}

std::unique_ptr<Source> system_source_new(SystemSourceSettings settings) {
  return std::make_unique<SystemSource>(std::move(settings));
}

}  // namespace corvane
