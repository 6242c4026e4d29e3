// The control settings that main builds once at start and shares read-only:
// how to run hostapd_cli and iw, the control switches and the token. Built
// from the finished Config; never changed afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "events.h"

namespace corvane {

struct HostapdSettings {
  std::string cli = "hostapd_cli";
  std::optional<std::string> ctrl_dir;  // passed as "-p DIR" when present
};

struct ControlContext {
  std::string token;  // empty when control is off; never logged or shown
  std::string iw = "iw";
  HostapdSettings hostapd;
  bool allow_control = false;
  bool dry_run = false;
  bool airtime_auto = false;
  bool steer_auto = false;
  EventLogHandle events;
};

using ControlHandle = std::shared_ptr<const ControlContext>;

HostapdSettings hostapd_settings(const Config& cfg);

// `token` is the loaded control token, or empty when control is off.
ControlHandle control_context_new(const Config& cfg, const HostapdSettings& hostapd, std::string token,
                                  EventLogHandle events);

}  // namespace corvane
