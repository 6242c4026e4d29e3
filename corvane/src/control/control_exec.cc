/*
 * Turns one Action into an iw or hostapd_cli command and runs it. execute_action calls run_action
 * inside run_cycle, so that what escapes becomes an error result. run_action looks at the control
 * switch, lets build_command check the arguments and make the command, and then either records a
 * dry run or executes it. A refusal by the switch or the checks returns before any event is
 * recorded.
 */
#include "control_exec.h"

#include <type_traits>

#include "command.h"
#include "guard.h"
#include "puncture.h"
#include "util.h"

namespace corvane {

namespace {

constexpr std::string_view DISABLED_TEXT = "control is disabled (start with --allow-control)";
// Before the text of what escaped an action, in its event.
constexpr const char* ACTION_FAILED = "action failed: ";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }

// Linux allows 15 bytes in an interface name, as IFNAMSIZ is 16 with the terminating NUL. Blanks,
// slashes and non-ASCII bytes are refused.
bool valid_iface(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_dec(c) || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool in_range(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

bool valid_bandwidth(uint32_t bw) {
  return bw == 20 || bw == 40 || bw == 80 || bw == 160 || bw == 320;
}

// The length test is what refuses an empty string when min is 1; the loop alone would let it pass.
bool digits(std::string_view s, size_t min, size_t max, bool (*pred)(char)) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// "BSSID,0xINFO,CLASS,CHANNEL,PHY"
bool valid_neighbor(std::string_view s) {
  // Empty parts are kept, so "a,,b" gives three parts and a trailing comma adds an empty one. The
  // count of five below depends on this.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 5 || !is_mac(parts[0])) return false;
  // The prefix is tested first because substr(2) throws on a part shorter than two characters.
  // Eight hexadecimal digits are the most that fit 32 bits.
  if (!parts[1].starts_with("0x") || !digits(parts[1].substr(2), 1, 8, is_hex)) return false;
  for (size_t i = 2; i < 5; ++i) {
    if (!digits(parts[i], 1, 3, is_dec)) return false;
  }
  return true;
}

// hostapd_cli exits 0 even when hostapd turns the command down; its answer
// is then the only sign of the refusal.
bool hostapd_refused(std::string_view out) {
  // FAIL is matched as a prefix, so "FAIL-BUSY" counts too. The other answer is compared whole, so
  // the caller must trim the output first.
  return out.starts_with("FAIL") || out == "UNKNOWN COMMAND";
}

struct Built {
  ToolCommand cmd;
  // Set for commands whose output must also be searched for a refusal; the iw commands leave it
  // false.
  bool hostapd = false;
};

std::expected<Built, std::string> build_command(const ControlContext& control, const Action& action) {
  // The last else takes whatever is left as a Btm, so a new alternative of Action needs its own
  // branch before it.
  return std::visit(
      [&](const auto& a) -> std::expected<Built, std::string> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Scan>) {
          if (!valid_iface(a.iface)) return std::unexpected("invalid interface");
          return Built{iw_scan_trigger(control.iw, a.iface)};
        } else if constexpr (std::is_same_v<T, SetAirtime>) {
          if (!valid_iface(a.iface) || !is_mac(a.mac) || !in_range(a.weight, 1, 1024)) {
            return std::unexpected("invalid set_airtime arguments");
          }
          return Built{iw_set_airtime(control.iw, a.iface, a.mac, a.weight)};
        } else if constexpr (std::is_same_v<T, ChanSwitch>) {
          // An absent link or count passes; the bounds apply only to one that is given. Both
          // frequency limits are inclusive.
          if (!valid_iface(a.iface) || (a.link && *a.link > 15) ||
              !in_range(a.freq, 2400, 7200) || !in_range(a.center1, 2400, 7200) ||
              !valid_bandwidth(a.bandwidth) || (a.count && *a.count > 20)) {
            return std::unexpected("invalid chan_switch arguments");
          }
          // An absent bitmap and an explicit 0 are treated alike: neither is checked against the
          // channel, and args.punct stays unset for both.
          const uint32_t punct = a.punct.value_or(0);
          if (punct != 0 && !puncture_valid(a.bandwidth, a.center1, a.freq, punct)) {
            return std::unexpected("puncturing bitmap 0x" + hex_lower(punct) + " is not valid for " +
                                   std::to_string(a.bandwidth) + " MHz (kernel would reject it)");
          }
          ChanSwitchArgs args;
          args.iface = a.iface;
          args.link = a.link;
          // Only an absent count becomes 5; an explicit 0 is passed on as 0.
          args.count = a.count.value_or(5);
          args.freq = a.freq;
          args.center1 = a.center1;
          args.bandwidth = a.bandwidth;
          if (punct != 0) args.punct = punct;
          return Built{hostapd_chan_switch(control.hostapd, args), true};
        } else {
          if (!valid_iface(a.iface) || !is_mac(a.mac) || !valid_neighbor(a.neighbor)) {
            return std::unexpected("invalid btm arguments");
          }
          return Built{hostapd_bss_tm_req(control.hostapd, a.iface, a.mac, a.neighbor), true};
        }
      },
      action);
}

void record(const ControlContext& control, const char* level, std::string msg) {
  // Without an event log the action still runs, and its outcome reaches only the caller.
  if (control.events) push_event(*control.events, level, "control", std::move(msg));
}

}  // namespace

bool is_mac(std::string_view s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Indexes 2, 5, 8, 11 and 14 leave remainder 2 and must hold colons; the other twelve must be
    // hexadecimal digits. With the length fixed at 17, this gives six full groups.
    if (i % 3 == 2 ? s[i] != ':' : !is_hex(s[i])) return false;
  }
  return true;
}

std::expected<std::string, std::string> execute_action(const ControlContext& control,
                                                       std::string_view origin,
                                                       const Action& action) {
  return execute_action(control, origin, action, CONTROL_LIMIT);
}

namespace {

std::expected<std::string, std::string> run_action(const ControlContext& control, std::string_view origin,
                                                   const Action& action, std::chrono::nanoseconds limit) {
  // Tested before the arguments, so that disabled control gives the same answer whether or not the
  // request is well formed.
  if (!control.allow_control) return std::unexpected(std::string(DISABLED_TEXT));
  auto built = build_command(control, action);
  if (!built) return std::unexpected(built.error());
  // Refers into `built`, which must stay alive and unmoved until the command has run.
  const ToolCommand& cmd = built->cmd;
  const std::string cmdline = cmd.cmdline();
  const std::string who(origin);

  if (control.dry_run) {
    // The answer is made before the event, so that no failure comes after
    // it: the action's one event tells how it ended.
    std::string answer = "dry-run: " + cmdline;
    record(control, "info", who + ": DRY-RUN " + cmdline);
    return answer;
  }

  // No lock is held here: the command may take the whole limit.
  auto out = run_command(cmd.program, cmd.args, limit);
  if (out) {
    std::string trimmed(trim_ws(*out));
    if (built->hostapd && hostapd_refused(trimmed)) {
      // The refusal is stored as the error of `out`, so it leaves by the same path as a command
      // that failed to run. An output of "FAIL" becomes "<cmdline>: FAIL".
      out = std::unexpected(cmdline + ": " + trimmed);
    } else {
      record(control, "info", who + ": " + cmdline + " -> ok");
      return trimmed;
    }
  }
  record(control, "error", who + ": " + cmdline + " -> " + out.error());
  // Moved only after the event has used the text; the other order could record an empty reason.
  return std::unexpected(std::move(out.error()));
}

}  // namespace

std::expected<std::string, std::string> execute_action(const ControlContext& control,
                                                       std::string_view origin,
                                                       const Action& action,
                                                       std::chrono::nanoseconds limit) {
  // Memory may run out anywhere in an action; that costs the action alone,
  // told to its caller as a failure and, where there is memory for it, in
  // an event (a failure before the action's own event, so it has one).
  std::expected<std::string, std::string> result = std::unexpected(std::string());
  (void)run_cycle([&] { result = run_action(control, origin, action, limit); },
                  [&](std::string& escaped) {
                    // Moved, so that the caller has the text even where
                    // the event finds no memory.
                    result = std::unexpected(std::move(escaped));
                    // Reads the text from `result` because `escaped` has already been moved from.
                    record(control, "error", std::string(origin) + ": " + ACTION_FAILED + result.error());
                  });
  return result;
}

}  // namespace corvane
