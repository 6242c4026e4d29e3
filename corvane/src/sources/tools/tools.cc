/*
 * Turns typed values into a program, an argument list and a time limit. The iw builders write
 * their whole list in place, while the hostapd_cli ones start from a shared prefix and append the
 * command and its operands. All of them end in one helper that packs the result, so the limit is
 * chosen in each builder. Numbers become decimal text, except the puncturing bitmap, which is
 * hexadecimal.
 */
#include "tools.h"

#include "command.h"

namespace corvane {

std::string ToolCommand::cmdline() const { return command_line(program, args); }

namespace {

ToolCommand make(const std::string& program, std::vector<std::string> args,
                 std::chrono::nanoseconds limit) {
  return ToolCommand{program, std::move(args), limit};
}

}  // namespace

ToolCommand iw_dev(const std::string& iw) { return make(iw, {"dev"}, SOURCE_LIMIT); }

ToolCommand iw_station_dump(const std::string& iw, const std::string& iface) {
  return make(iw, {"dev", iface, "station", "dump"}, SOURCE_LIMIT);
}

ToolCommand iw_survey_dump(const std::string& iw, const std::string& iface) {
  return make(iw, {"dev", iface, "survey", "dump"}, SOURCE_LIMIT);
}

ToolCommand iw_scan_dump(const std::string& iw, const std::string& iface) {
  return make(iw, {"dev", iface, "scan", "dump"}, SOURCE_LIMIT);
}

ToolCommand iw_phy_info(const std::string& iw, const std::string& phy) {
  return make(iw, {"phy", phy, "info"}, SOURCE_LIMIT);
}

ToolCommand iw_event(const std::string& iw) { return make(iw, {"event"}, NO_LIMIT); }

ToolCommand iw_scan_trigger(const std::string& iw, const std::string& iface) {
  return make(iw, {"dev", iface, "scan", "trigger"}, CONTROL_LIMIT);
}

ToolCommand iw_set_airtime(const std::string& iw, const std::string& iface, const std::string& mac,
                           uint32_t weight) {
  // Each value is its own list element, so a blank inside one does not split it into two
  // arguments.
  return make(iw, {"dev", iface, "station", "set", mac, "airtime_weight", std::to_string(weight)},
              CONTROL_LIMIT);
}

std::vector<std::string> hostapd_cli_args(const HostapdSettings& hostapd, const std::string& iface,
                                          std::optional<uint32_t> link) {
  std::vector<std::string> args;
  // The prefix has at most six entries: three options with a value each.
  args.reserve(6);
  if (hostapd.ctrl_dir) {
    args.emplace_back("-p");
    args.push_back(*hostapd.ctrl_dir);
  }
  args.emplace_back("-i");
  args.push_back(iface);
  // Presence is tested, not the value, so link 0 still yields "-l" "0".
  if (link) {
    args.emplace_back("-l");
    args.push_back(std::to_string(*link));
  }
  return args;
}

ToolCommand hostapd_status(const HostapdSettings& hostapd, const std::string& iface,
                           std::optional<uint32_t> link) {
  auto args = hostapd_cli_args(hostapd, iface, link);
  args.emplace_back("status");
  return make(hostapd.cli, std::move(args), STATUS_LIMIT);
}

std::vector<std::string_view> chan_switch_mode_words(uint32_t freq) {
  // For example, 2437 takes this branch, 5180 the next one, which adds "vht", and 5955 falls
  // through to the last.
  if (freq < 3000) return {"ht", "he", "eht"};
  if (freq < 5925) return {"ht", "vht", "he", "eht"};
  return {"he", "eht"};
}

std::string hex_lower(uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  // Sixteen digits hold any 64-bit value at four bits each.
  char buf[16];
  size_t n = 0;
  // The body runs once even for zero, which gives "0". Digits come out lowest first: 26 stores
  // 'a', then '1', and the reversed copy below reads "1a".
  do {
    buf[n++] = digits[v & 15];
    v >>= 4;
  } while (v != 0);
  return std::string(std::make_reverse_iterator(buf + n), std::make_reverse_iterator(buf));
}

ToolCommand hostapd_chan_switch(const HostapdSettings& hostapd, const ChanSwitchArgs& a) {
  // The prefix has to come first, because the options belong before the command word. After it,
  // count and frequency are positional and the rest are named settings or bare mode words.
  auto args = hostapd_cli_args(hostapd, a.iface, a.link);
  args.emplace_back("chan_switch");
  args.push_back(std::to_string(a.count));
  args.push_back(std::to_string(a.freq));
  args.push_back("center_freq1=" + std::to_string(a.center1));
  args.push_back("bandwidth=" + std::to_string(a.bandwidth));
  for (std::string_view w : chan_switch_mode_words(a.freq)) args.emplace_back(w);
  // A bitmap of 12 becomes "punct_bitmap=0xc"; the "0x" is added here because hex_lower returns
  // digits only.
  if (a.punct && *a.punct != 0) args.push_back("punct_bitmap=0x" + hex_lower(*a.punct));
  return make(hostapd.cli, std::move(args), CONTROL_LIMIT);
}

ToolCommand hostapd_bss_tm_req(const HostapdSettings& hostapd, const std::string& iface,
                               const std::string& mac, const std::string& neighbor) {
  // No link is passed, so the prefix ends with the interface.
  auto args = hostapd_cli_args(hostapd, iface, std::nullopt);
  args.emplace_back("bss_tm_req");
  args.push_back(mac);
  args.push_back("neighbor=" + neighbor);
  args.emplace_back("pref=1");
  args.emplace_back("abridged=1");
  args.emplace_back("valid_int=100");
  return make(hostapd.cli, std::move(args), CONTROL_LIMIT);
}

}  // namespace corvane
