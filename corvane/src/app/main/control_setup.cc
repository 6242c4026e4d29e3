/*
 * Copies the hostapd settings and the control switches out of the configuration into one shared
 * context, which the caller receives as a handle.
 */
#include "control_setup.h"

namespace corvane {

HostapdSettings hostapd_settings(const Config& cfg) { return HostapdSettings{cfg.hostapd_cli, cfg.hostapd_ctrl}; }

ControlHandle control_context_new(const Config& cfg, const HostapdSettings& hostapd, std::string token,
                                  EventLogHandle events) {
  auto ctx = std::make_shared<ControlContext>();
  // With control off the context holds an empty token, whatever the caller passed.
  ctx->token = cfg.allow_control ? std::move(token) : std::string();
  ctx->iw = cfg.iw;
  ctx->hostapd = hostapd;
  ctx->allow_control = cfg.allow_control;
  ctx->dry_run = cfg.control_dry_run;
  ctx->airtime_auto = cfg.airtime_auto;
  ctx->steer_auto = cfg.steer_auto;
  ctx->events = std::move(events);
  return ctx;
}

}  // namespace corvane
