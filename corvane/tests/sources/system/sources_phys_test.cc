/*
 * Checks how phys are picked by the driver their sysfs link points to, and how interface lists are
 * filtered by phy and kind and searched for an AP/VLAN's parent. Only the driver test touches the
 * disk, through a fixture tree with one directory per phy; the rest build their interface lists in
 * memory with small helpers. List order matters throughout, since results are compared in sequence
 * and a tie between access points goes to the first listed.
 */
#include "sources_phys.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sources_fixture.h"

namespace corvane {
namespace {

TEST(Mt7996Phys, KeepsPhysWhoseDriverLinkEndsInMt7996SortedByBytes) {
  testing::SourceFixture fx;
  fx.add_phy("phy1", "../../../bus/pci/drivers/mt7996e");
  fx.add_phy("phy0", "../../../bus/pci/drivers/mt7996e/");  // trailing slash: still the driver's name
  // The bare name counts as well as mt7996e, while xmt7996e below does not: the match is anchored
  // at the start of the link's last path component.
  fx.add_phy("phy10", "mt7996");
  fx.add_phy("phy2", "../../../bus/pci/drivers/ath12k_pci");
  fx.add_phy("phy3", "../../../bus/pci/drivers/mt7996e/..");  // no last component
  fx.add_phy("phy4", "../../drivers/xmt7996e");
  std::filesystem::create_directories(fx.sysfs() + "/phy5/device");  // no driver link at all
  fx.add_phy("phy\xff", "../drivers/mt7996e");                          // name repaired in the list

  EXPECT_EQ(mt7996_phys(fx.sysfs()), (std::vector<std::string>{"phy0", "phy1", "phy10", "phy\xef\xbf\xbd"}));
  EXPECT_TRUE(is_mt7996_phy("phy1", fx.sysfs()));
  EXPECT_FALSE(is_mt7996_phy("phy3", fx.sysfs()));
  EXPECT_FALSE(is_mt7996_phy("phy5", fx.sysfs()));
  // No directory was made for phy9, so an unknown phy is a plain no, just as a missing root gives
  // an empty list.
  EXPECT_FALSE(is_mt7996_phy("phy9", fx.sysfs()));
  EXPECT_TRUE(mt7996_phys(fx.dir().file("missing")).empty());
}

std::vector<IwInterface> ifaces(std::initializer_list<std::pair<const char*, uint32_t>> list) {
  std::vector<IwInterface> out;
  for (auto [name, phy] : list) {
    IwInterface i;
    i.name = name;
    i.phy = phy;
    out.push_back(i);
  }
  return out;
}

std::vector<std::string> names(const std::vector<IwInterface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.name);
  return out;
}

TEST(PhyList, InterfacePhyNamesAndRetention) {
  auto list = ifaces({{"wlan1", 1}, {"wlan0", 0}, {"wlan1b", 1}, {"wlan12", 12}});
  // One name per interface in list order, duplicates kept: wlan1 and wlan1b both give phy1.
  EXPECT_EQ(iface_phy_names(list), (std::vector<std::string>{"phy1", "phy0", "phy1", "phy12"}));

  auto kept = list;
  retain_ifaces_on_phys(kept, {"phy1", "phy2"});  // "phy1" must not match phy12
  EXPECT_EQ(names(kept), (std::vector<std::string>{"wlan1", "wlan1b"}));
  kept = list;
  // An empty phy list keeps nothing; it does not mean "no filter".
  retain_ifaces_on_phys(kept, {});
  EXPECT_TRUE(kept.empty());
}

// An interface without a kind is accepted, but an empty kind is not. The comparison is exact, so a
// different case or a doubled space is refused.
TEST(PhyList, AcceptedInterfaceKinds) {
  struct Case {
    std::optional<std::string> kind;
    bool accepted;
  } cases[] = {{std::nullopt, true}, {"AP", true},       {"P2P-GO", true},   {"mesh point", true},
               {"managed", false},   {"ap", false},      {"AP/VLAN", false}, {"monitor", false},
               {"", false},          {"mesh  point", false}};
  for (const auto& c : cases) EXPECT_EQ(is_accepted_kind(c.kind), c.accepted) << c.kind.value_or("(none)");
  EXPECT_TRUE(is_ap_vlan_kind("AP/VLAN"));
  EXPECT_FALSE(is_ap_vlan_kind("AP"));
  EXPECT_FALSE(is_ap_vlan_kind(std::nullopt));
}

IwInterface iface(std::string name, std::string kind, uint32_t phy, std::optional<uint32_t> freq,
                  std::optional<std::string> addr = std::nullopt) {
  IwInterface i;
  i.name = std::move(name);
  i.kind = std::move(kind);
  i.phy = phy;
  i.freq = freq;
  i.addr = std::move(addr);
  return i;
}

TEST(PhyList, ApVlanParentIsTheAccessPointOfTheSamePhyAndFrequency) {
  // It has no frequency of its own, so the 6135 case below can only match through its second link.
  IwInterface mld = iface("ap-mld0", "AP", 1, std::nullopt, "02:00:00:00:01:00");
  mld.links[1].freq = 5180;
  mld.links[2].freq = 6135;
  // The managed interface shares phy 0 and 2437 with the access points and comes first, so it must
  // be skipped by kind. wlan0-1 precedes wlan0, so a result of wlan0 proves that the address was
  // used.
  const std::vector<IwInterface> list = {
      iface("wlan0-sta", "managed", 0, 2437),
      iface("wlan0-1", "AP", 0, 2437, "02:00:00:00:00:01"),
      iface("wlan0", "AP", 0, 2437, "02:00:00:00:00:aa"),
      iface("wlan1", "AP", 2, 2437, "02:00:00:00:02:00"),
      mld,
  };
  struct Case {
    const char* name;
    IwInterface vlan;
    const char* parent;  // null: none
  } cases[] = {
      // Two SSIDs on one radio: the one whose address the AP/VLAN carries.
      {"address decides", iface("wlan0.sta1", "AP/VLAN", 0, 2437, "02:00:00:00:00:aa"), "wlan0"},
      {"address in either case", iface("wlan0.sta2", "AP/VLAN", 0, 2437, "02:00:00:00:00:AA"), "wlan0"},
      {"the other address", iface("wlan0-1.sta1", "AP/VLAN", 0, 2437, "02:00:00:00:00:01"), "wlan0-1"},
      {"no address: the first listed", iface("wlan0.10", "AP/VLAN", 0, 2437), "wlan0-1"},
      {"no such address: the first listed", iface("wlan0.11", "AP/VLAN", 0, 2437, "02:00:00:00:00:99"),
       "wlan0-1"},
      {"other phy", iface("wlan1.sta1", "AP/VLAN", 2, 2437, "02:00:00:00:00:aa"), "wlan1"},
      {"a link's frequency", iface("ap-mld0.sta1", "AP/VLAN", 1, 6135, "02:00:00:00:01:00"), "ap-mld0"},
      {"no access point on that frequency", iface("wlan0.sta4", "AP/VLAN", 0, 2412), nullptr},
      {"no frequency", iface("wlan0.sta5", "AP/VLAN", 0, std::nullopt, "02:00:00:00:00:aa"), nullptr},
      {"no phy of that number", iface("wlan9.sta1", "AP/VLAN", 9, 2437), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Phy and frequency come before the address: wlan1.sta1 carries wlan0's address but sits on
    // phy 2, so its parent is wlan1.
    const IwInterface* parent = ap_vlan_parent(list, c.vlan);
    if (!c.parent) {
      EXPECT_EQ(parent, nullptr);
    } else {
      // Ends the test on null, because the next line dereferences the pointer.
      ASSERT_NE(parent, nullptr);
      EXPECT_EQ(parent->name, c.parent);
    }
  }
}

}  // namespace
}  // namespace corvane
