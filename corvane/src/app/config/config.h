// The configuration of one corvane process: built-in defaults, then the
// environment, then the command line, every value checked as it is read;
// and the loading of the control token. Parsing is a pure function of the
// arguments and an environment lookup; it never prints or exits itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "version.h"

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

// The usage text of -h/--help (ends with one newline) and the version text.
std::string_view usage_text();
inline constexpr std::string_view VERSION_TEXT = "corvane " CORVANE_VERSION "\n";

// Raw value of an environment variable, unset as nullopt. Values that are
// not valid UTF-8 are passed through; the readers decide what to do.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment (getenv).
EnvLookup process_env();

// What the command line asks for once it is read.
enum class StartAction { run, help, version };

struct ParsedArgs {
  StartAction action = StartAction::run;
  Config config;  // complete and cross-checked only when action == run
};

// Defaults, then CORVANE_LISTEN, CORVANE_BIND, CORVANE_PORT, then `args`
// (without the program name) left to right, then the check of the control
// switches. The error is the message to print after "corvane: ".
std::expected<ParsedArgs, std::string> parse_config(const std::vector<std::string>& args, const EnvLookup& env);

// Applies one listen text ("ADDR:PORT", "[IPV6]:PORT", ":PORT", "PORT" or
// "unix:PATH") to `cfg`; on error `cfg` is unchanged.
std::expected<void, std::string> parse_listen(Config& cfg, std::string_view s);


// The largest token file read: a token is one line.
inline constexpr size_t TOKEN_FILE_MAX_BYTES = 4096;

// The control token: the file when one is named (CORVANE_TOKEN is then not
// consulted), else CORVANE_TOKEN; trimmed of Unicode white space and at
// least 8 bytes. The file must be a regular file of at most
// TOKEN_FILE_MAX_BYTES. The error is the message to print after "corvane: ".
std::expected<std::string, std::string> load_control_token(const std::optional<std::string>& token_file,
                                                           const EnvLookup& env);

}  // namespace corvane
