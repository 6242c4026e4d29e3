// Which phys and interfaces a system sample looks at: MT7996 phys found in
// sysfs (the root is a parameter so tests use a fixture tree), the phy list
// of a poll and the interface types that count as access points. Reads
// sysfs only; never runs a command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sample.h"

namespace corvane {

inline constexpr const char* SYSFS_PHY_ROOT = "/sys/class/ieee80211";

// ROOT/NAME/device/driver is a link whose last component starts with
// "mt7996"; false when the link cannot be read or has no last component.
bool is_mt7996_phy(const std::string& name, const std::string& root = SYSFS_PHY_ROOT);

// The entries of ROOT that are MT7996 phys, sorted by bytes; empty when ROOT
// cannot be listed. Names that are not valid UTF-8 come back repaired.
std::vector<std::string> mt7996_phys(const std::string& root = SYSFS_PHY_ROOT);

// "phy" + index of every interface, in order (duplicates kept).
std::vector<std::string> iface_phy_names(const std::vector<IwInterface>& interfaces);

// Keeps, in order, the interfaces whose phy name is one of `phys`.
void retain_ifaces_on_phys(std::vector<IwInterface>& interfaces, const std::vector<std::string>& phys);

// Interfaces that get station, survey, status and scan queries: no type
// line, or exactly "AP", "P2P-GO" or "mesh point".
bool is_accepted_kind(const std::optional<std::string>& kind);

// "AP/VLAN": an interface hostapd creates for a WDS client ("4addr") or a
// per-client VLAN on an access point. Its stations are polled, but it is no
// radio of its own.
bool is_ap_vlan_kind(const std::optional<std::string>& kind);

// The access point an AP/VLAN interface belongs to: an "AP" interface of
// the same phy on one of its frequencies (its own or its links'), the one
// with its address when several qualify (hostapd gives the AP/VLAN the
// address of its BSS), else the first listed. Null when none qualifies.
const IwInterface* ap_vlan_parent(const std::vector<IwInterface>& interfaces, const IwInterface& vlan);

}  // namespace corvane
