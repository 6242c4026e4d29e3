// The configuration of one corvane process: built-in defaults, then the
// environment, then the command line. Every value is checked as it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct Config {
  std::string bind = "127.0.0.1";
  uint16_t port = 8996;
  std::optional<std::string> unix_path;
  double interval = 2.0;
  bool demo = false;
  bool any_driver = false;
  std::string iw = "iw";
  std::string debugfs = "/sys/kernel/debug/ieee80211";
  bool once = false;
  bool json = false;
  bool netlink = true;
  bool kmsg = true;
  std::optional<std::string> history_file;
  double history_save = 900.0;
  std::string hostapd_cli = "hostapd_cli";
  std::optional<std::string> hostapd_ctrl;
  bool allow_control = false;
  std::optional<std::string> control_token_file;
  bool control_dry_run = false;
  bool airtime_auto = false;
  bool steer_auto = false;
};

}  // namespace corvane
