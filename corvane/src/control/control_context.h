// The control settings that main builds once at start and shares read-only:
// how to run hostapd_cli and iw, the control switches and the token. Never
// changed after the start.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "events.h"
#include "tools.h"

namespace corvane {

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

}  // namespace corvane
