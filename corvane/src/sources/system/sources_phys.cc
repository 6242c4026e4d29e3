/*
 * Decides by sysfs driver links which phys count, then narrows interface lists by phy name, type
 * and frequency. The name built from an interface's index is what ties it to a sysfs directory
 * entry. An interface without a type passes the general type filter but can never be chosen as a
 * parent access point.
 */
#include "sources_phys.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "utf8.h"
#include "util.h"

namespace corvane {

namespace {

std::string phy_name(uint32_t index) { return "phy" + std::to_string(index); }

// The last component of a link target, ignoring trailing slashes; nothing
// for a target that ends in "..", "." or is only slashes.
std::optional<std::string_view> last_component(std::string_view target) {
  while (target.size() > 1 && target.ends_with('/')) target.remove_suffix(1);
  // For "../../drivers/mt7996e/" the trailing slash is gone by now and "mt7996e" remains. A lone
  // "/" survives the loop and leaves an empty component, refused below.
  size_t slash = target.rfind('/');
  std::string_view last = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  if (last == ".") return std::nullopt;
  return last;
}

bool driver_is_mt7996(const std::string& phy_dir) {
  std::string link = phy_dir + "/device/driver";
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the returned length alone bounds the text.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  // The component found next is a view into this string, which must outlive it.
  std::string target = make_valid_utf8(std::string_view(buf, static_cast<size_t>(n)));
  auto last = last_component(target);
  return last && last->starts_with("mt7996");
}

}  // namespace

bool is_mt7996_phy(const std::string& name, const std::string& root) {
  return driver_is_mt7996(root + "/" + name);
}

std::vector<std::string> mt7996_phys(const std::string& root) {
  std::vector<std::string> phys;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return phys;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    // The link is read through the name as the directory holds it; only the
    // reported name is repaired.
    if (driver_is_mt7996(root + "/" + std::string(raw))) phys.push_back(make_valid_utf8(raw));
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(phys.begin(), phys.end());
  return phys;
}

std::vector<std::string> iface_phy_names(const std::vector<IwInterface>& interfaces) {
  std::vector<std::string> names;
  names.reserve(interfaces.size());
  for (const auto& i : interfaces) names.push_back(phy_name(i.phy));
  return names;
}

void retain_ifaces_on_phys(std::vector<IwInterface>& interfaces, const std::vector<std::string>& phys) {
  std::erase_if(interfaces, [&](const IwInterface& i) {
    // Whole names are compared, so "phy1" does not keep "phy10". An empty phys list removes every
    // interface.
    return std::find(phys.begin(), phys.end(), phy_name(i.phy)) == phys.end();
  });
}

bool is_accepted_kind(const std::optional<std::string>& kind) {
  return !kind || *kind == "AP" || *kind == "P2P-GO" || *kind == "mesh point";
}

bool is_ap_vlan_kind(const std::optional<std::string>& kind) { return kind == "AP/VLAN"; }

namespace {

std::set<uint32_t> frequencies(const IwInterface& i) {
  std::set<uint32_t> out;
  if (i.freq) out.insert(*i.freq);
  for (const auto& [id, link] : i.links) {
    if (link.freq) out.insert(*link.freq);
  }
  return out;
}

}  // namespace

const IwInterface* ap_vlan_parent(const std::vector<IwInterface>& interfaces, const IwInterface& vlan) {
  // A vlan without any frequency gives an empty set, so no interface can share one and the result
  // is null.
  const std::set<uint32_t> wanted = frequencies(vlan);
  const IwInterface* first = nullptr;
  for (const IwInterface& i : interfaces) {
    if (i.kind != "AP" || i.phy != vlan.phy) continue;
    const std::set<uint32_t> own = frequencies(i);
    bool shared = std::any_of(own.begin(), own.end(), [&](uint32_t f) { return wanted.contains(f); });
    if (!shared) continue;
    if (vlan.addr && i.addr && ascii_iequals(*i.addr, *vlan.addr)) return &i;
    // Only remembered, since a later candidate may still match the address. The returned pointer
    // aims into the caller's vector and lasts only while that vector is unchanged.
    if (!first) first = &i;
  }
  return first;
}

}  // namespace corvane
