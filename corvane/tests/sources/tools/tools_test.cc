/*
 * Pins the exact command lines, argument vectors and time limits that the builders in tools.h
 * return for iw and hostapd_cli. Nothing is executed: the tests only compare returned values, so
 * neither tool has to be installed. Lines are compared whole, so a changed argument order fails
 * just as a wrong value does.
 */
#include "tools.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Without a directory ctrl_dir stays empty and the expected lines have no -p; with one, -p and the
// directory come right after the program.
HostapdSettings hostapd(std::optional<std::string> dir = std::nullopt) {
  HostapdSettings h;
  h.cli = "/usr/sbin/hostapd_cli";
  h.ctrl_dir = std::move(dir);
  return h;
}

TEST(Tools, CommandLinesAndLimits) {
  // An empty second field leaves out -l and an empty last field leaves out punct_bitmap.
  ChanSwitchArgs cs6g{"wlan0", std::nullopt, 5, 5955, 6025, 160, std::nullopt};
  // The bitmap 0x0c is expected as 0xc, without the leading zero.
  ChanSwitchArgs cs5g{"wlan0", 1, 0, 5180, 5250, 160, 0x0c};
  // Link 0 is a value, not an absence, so -l 0 must still appear.
  ChanSwitchArgs cs2g{"wlan0", 0, 20, 2437, 2437, 20, 0};
  struct Case {
    ToolCommand cmd;
    std::string line;
    std::chrono::nanoseconds limit;
  } cases[] = {
      {iw_dev("iw"), "iw dev", 5s},
      {iw_station_dump("iw", "wlan0"), "iw dev wlan0 station dump", 5s},
      {iw_survey_dump("iw", "wlan0"), "iw dev wlan0 survey dump", 5s},
      {iw_scan_dump("/sbin/iw", "wlan1"), "/sbin/iw dev wlan1 scan dump", 5s},
      {iw_phy_info("iw", "phy0"), "iw phy phy0 info", 5s},
      {iw_event("iw"), "iw event", NO_LIMIT},
      {iw_scan_trigger("iw", "wlan0"), "iw dev wlan0 scan trigger", 10s},
      {iw_set_airtime("iw", "wlan0", "AA:bb:cc:dd:ee:01", 1024),
       "iw dev wlan0 station set AA:bb:cc:dd:ee:01 airtime_weight 1024", 10s},
      {hostapd_status(hostapd(), "wlan0"), "/usr/sbin/hostapd_cli -i wlan0 status", 3s},
      {hostapd_status(hostapd("/run/hostapd"), "wlan0"), "/usr/sbin/hostapd_cli -p /run/hostapd -i wlan0 status", 3s},
      {hostapd_status(hostapd("/run/hostapd"), "ap-mld0", 2),
       "/usr/sbin/hostapd_cli -p /run/hostapd -i ap-mld0 -l 2 status", 3s},
      // Mode words follow the primary frequency, not the centre.
      {hostapd_chan_switch(hostapd(), cs6g),
       "/usr/sbin/hostapd_cli -i wlan0 chan_switch 5 5955 center_freq1=6025 bandwidth=160 he eht", 10s},
      {hostapd_chan_switch(hostapd("/run/h"), cs5g),
       "/usr/sbin/hostapd_cli -p /run/h -i wlan0 -l 1 chan_switch 0 5180 center_freq1=5250 bandwidth=160 "
       "ht vht he eht punct_bitmap=0xc",
       10s},
      // A bitmap of 0 means no puncturing: no argument at all.
      {hostapd_chan_switch(hostapd(), cs2g),
       "/usr/sbin/hostapd_cli -i wlan0 -l 0 chan_switch 20 2437 center_freq1=2437 bandwidth=20 ht he eht", 10s},
      {hostapd_bss_tm_req(hostapd("/run/h"), "wlan1", "aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:ff,0x0,131,1,9"),
       "/usr/sbin/hostapd_cli -p /run/h -i wlan1 bss_tm_req aa:bb:cc:dd:ee:02 neighbor=aa:bb:cc:dd:ee:ff,0x0,131,1,9 "
       "pref=1 abridged=1 valid_int=100",
       10s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cmd.cmdline(), c.line);
    // Prints the line on failure, since a limit alone would not tell which row is wrong.
    EXPECT_EQ(c.cmd.limit, c.limit) << c.line;
  }
}

// Values travel as single arguments, never re-split or quoted.
TEST(Tools, ArgumentsStaySeparate) {
  // Blanks sit in both the directory and the neighbor value, so joining and splitting again would
  // give more than the ten arguments expected below.
  auto cmd = hostapd_bss_tm_req(hostapd("/dir with blank"), "wlan0", "aa:bb:cc:dd:ee:02", "a b");
  EXPECT_EQ(cmd.program, "/usr/sbin/hostapd_cli");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-p", "/dir with blank", "-i", "wlan0", "bss_tm_req",
                                                "aa:bb:cc:dd:ee:02", "neighbor=a b", "pref=1", "abridged=1",
                                                "valid_int=100"}));
}

TEST(Tools, HostapdPrefix) {
  EXPECT_EQ(hostapd_cli_args(hostapd(), "wlan0", std::nullopt), (std::vector<std::string>{"-i", "wlan0"}));
  EXPECT_EQ(hostapd_cli_args(hostapd("/run/h"), "wlan0", 15u),
            (std::vector<std::string>{"-p", "/run/h", "-i", "wlan0", "-l", "15"}));
}

TEST(Tools, ModeWordsByFrequency) {
  using W = std::vector<std::string_view>;
  // Only the middle list has vht, and the last also drops ht. The cases point at these lists, so
  // they must outlive the loop.
  const W two = {"ht", "he", "eht"}, five = {"ht", "vht", "he", "eht"}, six = {"he", "eht"};
  // Tests both sides of each band edge: 2999 still gets the first list and 3000 the second, 5924
  // the second and 5925 the third.
  struct Case {
    uint32_t freq;
    const W* words;
  } cases[] = {{2412, &two}, {2999, &two}, {3000, &five}, {5924, &five}, {5925, &six}, {7115, &six}};
  for (const auto& c : cases) EXPECT_EQ(chan_switch_mode_words(c.freq), *c.words) << c.freq;
}

TEST(Tools, HexWithoutLeadingZeros) {
  struct Case {
    uint64_t v;
    const char* hex;
  } cases[] = {{0, "0"}, {1, "1"}, {0xf, "f"}, {0x10, "10"}, {0xc0, "c0"}, {0xABCD, "abcd"}, {0xffffffffu, "ffffffff"}};
  // Zero must give one digit, not an empty string, and 0x10 must keep its trailing zero.
  for (const auto& c : cases) EXPECT_EQ(hex_lower(c.v), c.hex);
}

}  // namespace
}  // namespace corvane
