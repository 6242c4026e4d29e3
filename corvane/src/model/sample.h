// The records that only samples carry: one poll of a source, with the
// interfaces, stations, survey, scan and channel data it found. A sample
// never fails as a whole: problems arrive as texts in `errors`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model.h"

namespace corvane {

struct IwLink {
  std::optional<std::string> addr;
  std::optional<double> txpower;
  std::optional<uint32_t> channel;
  std::optional<uint32_t> freq;
  std::optional<uint32_t> width;
  std::optional<uint32_t> center1;
  std::optional<uint32_t> center2;
  std::optional<uint32_t> punct;  // puncturing bitmap in place; absent when none
};

struct IwInterface {
  std::string name;
  uint32_t phy = 0;
  std::optional<uint32_t> ifindex;
  std::optional<std::string> addr;
  std::optional<std::string> ssid;
  std::optional<std::string> kind;
  std::optional<double> txpower;
  std::optional<uint32_t> channel;
  std::optional<uint32_t> freq;
  std::optional<uint32_t> width;
  std::optional<uint32_t> center1;
  std::optional<uint32_t> center2;
  std::optional<uint32_t> punct;  // puncturing bitmap in place; absent when none
  std::map<uint32_t, IwLink> links;  // ids ascending
};

struct SurveyEntry {
  uint32_t freq = 0;
  bool in_use = false;
  std::optional<int32_t> noise;
  std::optional<uint64_t> active_ms;
  std::optional<uint64_t> busy_ms;
  std::optional<uint64_t> receive_ms;
  std::optional<uint64_t> transmit_ms;
};

struct ScanBss {
  std::string bssid;  // lower case, 17 characters
  std::string ssid;
  uint32_t freq = 0;  // never 0 in a sample
  double signal = -100.0;
  std::optional<uint64_t> last_seen_ms;
};

struct ScanResults {
  std::unordered_map<std::string, std::vector<ScanBss>> bss;
  double time = 0.0;
};

struct ChannelInfo {
  uint32_t freq = 0;
  uint32_t channel = 0;
  bool disabled = false;
  bool radar = false;
  bool no_ir = false;  // no initiating radiation: an access point may not start here
};

struct IwEvent {
  std::string iface;
  std::vector<uint32_t> freqs;  // never empty
  double ts = 0.0;
};

// Interface -> (MLO link id -> that link's own hostapd status, keys
// ascending).
using HostapdLinkStatuses =
    std::unordered_map<std::string, std::map<uint32_t, std::map<std::string, std::string>>>;

struct Sample {
  std::vector<IwInterface> interfaces;
  std::vector<Station> stations;
  std::vector<HwStats> hw;
  std::vector<std::string> errors;
  // Faults of the source's own code caught in its background threads; each
  // is logged once as an error event and is not a standing sample error.
  std::vector<std::string> failures;
  std::vector<IwEvent> scan_events;
  // interface -> (status key -> value), keys ascending
  std::unordered_map<std::string, std::map<std::string, std::string>> hostapd;
  // an interface whose links did not all answer also has its plain status
  // in `hostapd`
  HostapdLinkStatuses hostapd_links;
  std::unordered_map<std::string, std::vector<SurveyEntry>> survey;
  std::optional<ScanResults> scan;
  std::optional<std::unordered_map<std::string, std::vector<ChannelInfo>>> channels;
};

}  // namespace corvane
