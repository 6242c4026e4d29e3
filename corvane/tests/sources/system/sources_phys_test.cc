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
  EXPECT_EQ(iface_phy_names(list), (std::vector<std::string>{"phy1", "phy0", "phy1", "phy12"}));

  auto kept = list;
  retain_ifaces_on_phys(kept, {"phy1", "phy2"});  // "phy1" must not match phy12
  EXPECT_EQ(names(kept), (std::vector<std::string>{"wlan1", "wlan1b"}));
  kept = list;
  retain_ifaces_on_phys(kept, {});
  EXPECT_TRUE(kept.empty());
}

TEST(PhyList, AcceptedInterfaceKinds) {
  struct Case {
    std::optional<std::string> kind;
    bool accepted;
  } cases[] = {{std::nullopt, true}, {"AP", true},       {"P2P-GO", true},   {"mesh point", true},
               {"managed", false},   {"ap", false},      {"AP/VLAN", false}, {"monitor", false},
               {"", false},          {"mesh  point", false}};
  for (const auto& c : cases) EXPECT_EQ(is_accepted_kind(c.kind), c.accepted) << c.kind.value_or("(none)");
}

}  // namespace
}  // namespace corvane
