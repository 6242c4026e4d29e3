// The exact command lines of the two outside tools, iw and hostapd_cli, with
// the time limit each one runs under. Builders only: nothing here validates a
// value or runs a program (the control executor validates, run_command runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// How hostapd_cli is run: the program and the optional control directory.
struct HostapdSettings {
  std::string cli = "hostapd_cli";
  std::optional<std::string> ctrl_dir;  // passed as "-p DIR" when present
};

// One outside command: a program and its argument list (never a shell line),
// and the limit it runs under.
struct ToolCommand {
  std::string program;
  std::vector<std::string> args;
  std::chrono::nanoseconds limit{0};

  // "<program> <args joined by single blanks>", the form of every error and
  // event text that names the command.
  std::string cmdline() const;
};

// Limits by caller.
inline constexpr std::chrono::nanoseconds SOURCE_LIMIT = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds STATUS_LIMIT = std::chrono::seconds(3);
inline constexpr std::chrono::nanoseconds CONTROL_LIMIT = std::chrono::seconds(10);
// The event stream runs for the life of the daemon and is never limited.
inline constexpr std::chrono::nanoseconds NO_LIMIT = std::chrono::nanoseconds::max();

// --- iw, read by the system source (5 s) ---
ToolCommand iw_dev(const std::string& iw);                                   // iw dev
ToolCommand iw_station_dump(const std::string& iw, const std::string& iface);  // iw dev IF station dump
ToolCommand iw_survey_dump(const std::string& iw, const std::string& iface);   // iw dev IF survey dump
ToolCommand iw_scan_dump(const std::string& iw, const std::string& iface);     // iw dev IF scan dump
ToolCommand iw_phy_info(const std::string& iw, const std::string& phy);        // iw phy PHY info
// iw event: the long-running follower child; limit NO_LIMIT.
ToolCommand iw_event(const std::string& iw);

// --- iw, run by the control executor (10 s) ---
ToolCommand iw_scan_trigger(const std::string& iw, const std::string& iface);
// iw dev IF station set MAC airtime_weight W
ToolCommand iw_set_airtime(const std::string& iw, const std::string& iface, const std::string& mac,
                           uint32_t weight);

// --- hostapd_cli ---
// Leading arguments of every hostapd_cli command: "-p" DIR when a control
// directory is configured, "-i" IF, then "-l" LINK when a link is given.
std::vector<std::string> hostapd_cli_args(const HostapdSettings& hostapd, const std::string& iface,
                                          std::optional<uint32_t> link);

// hostapd_cli PREFIX status (3 s), for the status reader; with a link, the
// status of that MLO link's own control socket.
ToolCommand hostapd_status(const HostapdSettings& hostapd, const std::string& iface,
                           std::optional<uint32_t> link = std::nullopt);

// The mode words of a channel switch, chosen by the primary frequency:
// below 3000 MHz "ht he eht", up to 5924 "ht vht he eht", from 5925 "he eht".
std::vector<std::string_view> chan_switch_mode_words(uint32_t freq);

// Lower-case hexadecimal without leading zeros ("0" for zero).
std::string hex_lower(uint64_t v);

struct ChanSwitchArgs {
  std::string iface;
  std::optional<uint32_t> link;
  uint32_t count = 5;
  uint32_t freq = 0;
  uint32_t center1 = 0;
  uint32_t bandwidth = 0;
  std::optional<uint32_t> punct;  // absent or 0: no punct_bitmap argument
};

// hostapd_cli PREFIX chan_switch COUNT FREQ center_freq1=C bandwidth=B
// MODE-WORDS [punct_bitmap=0xP]  (10 s)
ToolCommand hostapd_chan_switch(const HostapdSettings& hostapd, const ChanSwitchArgs& a);

// hostapd_cli PREFIX(no link) bss_tm_req MAC neighbor=N pref=1 abridged=1
// valid_int=100  (10 s)
ToolCommand hostapd_bss_tm_req(const HostapdSettings& hostapd, const std::string& iface,
                               const std::string& mac, const std::string& neighbor);

}  // namespace corvane
