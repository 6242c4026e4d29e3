/*
 * Checks that settings read by parse_config arrive in the control context: hostapd_settings picks
 * out the hostapd part, and control_context_new joins it with the configuration, a token and an
 * event log.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "control_setup.h"

namespace corvane {
namespace {

// Reports each variable as unset, so the caller's environment cannot change a result.
std::optional<std::string> no_env(const char*) { return std::nullopt; }

TEST(ControlSetup, CarriesEveryControlSetting) {
  const std::vector<std::string> args = {"--iw",           "/x/iw",           "--hostapd-cli",      "/x/hc",
                                         "--hostapd-ctrl", "/run/h",          "--allow-control",    "--control-dry-run",
                                         "--airtime-auto", "--steer-auto",    "--control-token-file", "tok"};
  auto r = parse_config(args, no_env);
  ASSERT_TRUE(r) << r.error();
  const Config& c = r->config;

  HostapdSettings h = hostapd_settings(c);
  EXPECT_EQ(h.cli, "/x/hc");
  EXPECT_EQ(h.ctrl_dir, "/run/h");
  auto log = event_log_new();
  // The token comes from this argument; the file name tok given above must not end up in its
  // place.
  ControlHandle ctx = control_context_new(c, h, "sekrit-token", log);
  EXPECT_EQ(ctx->token, "sekrit-token");
  EXPECT_EQ(ctx->iw, "/x/iw");
  EXPECT_EQ(ctx->hostapd.ctrl_dir, "/run/h");
  EXPECT_TRUE(ctx->allow_control && ctx->dry_run && ctx->airtime_auto && ctx->steer_auto);
  EXPECT_EQ(ctx->events, log);
}

TEST(ControlSetup, TokenIsDroppedWithoutControl) {
  // No arguments means control is off.
  auto r = parse_config({}, no_env);
  ASSERT_TRUE(r) << r.error();
  ControlHandle ctx = control_context_new(r->config, hostapd_settings(r->config), "sekrit-token", event_log_new());
  EXPECT_TRUE(ctx->token.empty());
  EXPECT_FALSE(ctx->allow_control);
}

}  // namespace
}  // namespace corvane
