// The control settings of the process, built once from the finished
// configuration: how hostapd_cli is run and the control context that the
// executor, the collector and the control endpoint share.
#pragma once

#include <string>

#include "config.h"
#include "control_context.h"
#include "events.h"
#include "tools.h"

namespace corvane {

HostapdSettings hostapd_settings(const Config& cfg);

// `token` is the loaded control token, or empty when control is off.
ControlHandle control_context_new(const Config& cfg, const HostapdSettings& hostapd, std::string token,
                                  EventLogHandle events);

}  // namespace corvane
