// Readers of the mt76 driver's debugfs files: per-phy transmit statistics,
// hardware queues, TWT flows and radar texts, and the MLO link entries the
// driver keeps per station. Tolerant by design: a missing or unreadable file
// only leaves its part of the record empty; nothing here reports an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace corvane {

inline constexpr const char* DEBUGFS_ROOT = "/sys/kernel/debug/ieee80211";

// One station link entry ("link-N") of ROOT/PHY/netdev:IF/stations/MAC.
struct DebugfsLink {
  uint32_t id = 0;
  // Trimmed content of the entry's "addr" file (possibly empty); absent when
  // that file cannot be read.
  std::optional<std::string> addr;

  friend bool operator==(const DebugfsLink&, const DebugfsLink&) = default;
};

// `read_phy_debugfs` for every name, in order.
std::vector<HwStats> read_debugfs_all(const std::vector<std::string>& phys,
                                      const std::string& root = DEBUGFS_ROOT);

// Everything the driver publishes for one phy. `readable` is whether
// ROOT/PHY/mt76 is a directory; when it is not, nothing else is filled.
HwStats read_phy_debugfs(const std::string& phy, const std::string& root = DEBUGFS_ROOT);

// The link entries of station `mac` on interface `iface`, sorted by id, then
// by addr (absent first). Empty when the station directory cannot be listed.
std::vector<DebugfsLink> debugfs_links(const std::string& phy, const std::string& iface,
                                       const std::string& mac, const std::string& root = DEBUGFS_ROOT);

// One directory entry named "link-N" (N an unsigned 32-bit number, optional
// leading "+"); nothing for any other name.
std::optional<DebugfsLink> debugfs_link_entry(const std::filesystem::directory_entry& entry);

}  // namespace corvane
