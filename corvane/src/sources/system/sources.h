// The system source: samples the real radios (phys in sysfs, interfaces,
// MLO links, stations, survey and scan data through iw, per-link statistics
// over nl80211, debugfs statistics, hostapd state, iw scan events). Creating
// it starts nothing and cannot fail; it never touches the shared state, and
// every problem of a poll becomes a text in the sample, never an exception
// (except a follower thread that cannot be started).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools.h"
#include "debugfs.h"
#include "nl80211.h"
#include "source.h"
#include "sources_iwevents.h"
#include "sources_phys.h"

namespace corvane {

// The two nl80211 operations a poll needs, replaceable so tests can stand in
// for a kernel without Wi-Fi.
struct NlAccess {
  std::function<std::expected<NlSocket, std::string>()> open = nl80211_open;
  std::function<std::expected<std::vector<NlStation>, std::string>(NlSocket&, uint32_t)> dump = dump_stations;
};

struct SystemSourceSettings {
  std::string iw = "iw";
  std::string debugfs = DEBUGFS_ROOT;
  bool any_driver = false;
  bool netlink = true;
  std::optional<HostapdSettings> hostapd;
  std::string sysfs = SYSFS_PHY_ROOT;
  // Monotonic seconds for the scan-dump and phy-info schedules.
  std::function<double()> mono{};
  NlAccess nl{};
};

inline constexpr double SCAN_DUMP_EVERY_S = 15.0;
inline constexpr double PHY_INFO_EVERY_S = 600.0;
inline constexpr double PHY_INFO_RETRY_S = 30.0;

inline constexpr const char* NO_PHY_ERROR =
    "no mt7996 phy found in /sys/class/ieee80211 (use --any-driver to show every wifi phy)";

// The scan dumps are due on the first poll and then once 15 s have passed.
bool scan_dump_due(std::optional<double> last, double now);
// The phy channel lists are due on the first poll, every 600 s, and every
// 30 s while the last fetch missed one of the phys.
bool phy_info_due(std::optional<double> last, double now, bool complete);
// True when there is no phy, or the last fetch obtained every one of them.
bool channel_lists_complete(const std::vector<std::string>& phys, const std::set<std::string>& fetched);
// Wall time of the freshest network: `now` less the smallest age among the
// networks that carry one (`now` itself when none does).
double scan_time(double now, const std::unordered_map<std::string, std::vector<ScanBss>>& bss);

class SystemSource : public Source {
 public:
  explicit SystemSource(SystemSourceSettings settings);
  bool is_demo() const override { return false; }
  // Throws only when the event follower thread cannot be started.
  Sample sample() override;
  const SystemSourceSettings& settings() const { return settings_; }

 private:
  std::expected<void, std::string> start_follower();
  void stations_of(const IwInterface& iface, Sample& s);
  void nl80211_merge(const IwInterface& iface, size_t first, Sample& s);
  // Each MLO link's own status; the plain status when the interface has no
  // links, or when one of them has no socket to answer on (a link that
  // timed out says nothing about that). All of a poll's queries share one
  // status limit; each time-out is a sample error.
  void hostapd_of(const std::vector<const IwInterface*>& accepted, Sample& s);
  void scan_dumps(const std::vector<const IwInterface*>& accepted, Sample& s);
  void phy_channel_lists(const std::vector<std::string>& phys, Sample& s);

  SystemSourceSettings settings_;
  std::optional<NlSocket> nl_;
  std::optional<double> last_scan_dump_;
  std::optional<double> last_phy_info_;
  std::set<std::string> channel_phys_;
  IwEventQueueHandle iw_events_;
};

std::unique_ptr<Source> system_source_new(SystemSourceSettings settings);

}  // namespace corvane
