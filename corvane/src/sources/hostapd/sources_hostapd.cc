#include "sources_hostapd.h"

#include <array>

#include "command.h"
#include "tools.h"
#include "util.h"

namespace corvane {

bool hostapd_key_wanted(std::string_view key) {
  static constexpr std::array<std::string_view, 6> WANTED_KEYS = {
      "freq", "state", "channel", "ieee80211be", "cac_time_seconds", "cac_time_left_seconds"};
  for (std::string_view w : WANTED_KEYS) {
    if (key == w) return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> parse_hostapd_line(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq);
  if (!hostapd_key_wanted(key)) return std::nullopt;
  return std::pair{std::string(key), std::string(trim_ws(line.substr(eq + 1)))};
}

HostapdStatus parse_hostapd_status(std::string_view text) {
  HostapdStatus out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto kv = parse_hostapd_line(line)) out.insert_or_assign(std::move(kv->first), std::move(kv->second));
  }
  return out;
}

std::expected<HostapdStatus, std::string> read_hostapd_status(const HostapdSettings& settings,
                                                              const std::string& iface,
                                                              std::optional<uint32_t> link) {
  ToolCommand cmd = hostapd_status(settings, iface, link);
  auto out = run_command(cmd.program, cmd.args, cmd.limit);
  if (!out) return std::unexpected(std::move(out.error()));
  return parse_hostapd_status(*out);
}

}  // namespace corvane
