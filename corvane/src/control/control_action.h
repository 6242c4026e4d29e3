// A control request: one change to a radio or a client station, with the
// origin text that says who asked for it. Reading a request body checks only
// the JSON shape and the member types; value ranges belong to the executor.
// Nothing here runs a command or touches shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane {

struct SetAirtime {
  std::string iface;
  std::string mac;
  uint32_t weight = 0;
};

struct Scan {
  std::string iface;
};

struct ChanSwitch {
  std::string iface;
  std::optional<uint32_t> link;   // absent: the interface as a whole
  uint32_t freq = 0;              // primary 20 MHz channel, MHz
  uint32_t center1 = 0;           // centre of the whole channel, MHz
  uint32_t bandwidth = 0;         // MHz
  std::optional<uint32_t> punct;  // bit k = k-th 20 MHz from the bottom; absent or 0: none
  std::optional<uint32_t> count;  // beacons before the switch; absent: 5
};

struct Btm {
  std::string iface;
  std::string mac;
  std::string neighbor;  // "BSSID,0xINFO,CLASS,CHANNEL,PHY"
};

// The variant order is fixed: it is the order of the tags in the
// unknown-tag message and of the positional JSON form.
using Action = std::variant<SetAirtime, Scan, ChanSwitch, Btm>;

// "set_airtime", "scan", "chan_switch" or "btm".
std::string_view action_tag(const Action& action);

// Origins. A request posted to the control endpoint has "ui:" + its tag.
inline constexpr std::string_view ORIGIN_AUTO_AIRTIME = "auto-airtime";
inline constexpr std::string_view ORIGIN_AUTO_STEER = "auto-steer";
std::string ui_origin(const Action& action);

// An action produced by an analysis during the ingest, run by the collector
// after it has released the state mutex.
struct AutoAction {
  std::string origin;  // ORIGIN_AUTO_AIRTIME or ORIGIN_AUTO_STEER
  Action action;
};

// Reads a request body: a JSON object tagged by its "action" member, or the
// positional array form [tag, members...]. The error text is the reader's,
// with " at line L column C" where the position matters.
std::expected<Action, std::string> parse_action(std::string_view body);

}  // namespace corvane
