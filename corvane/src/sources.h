// The system source: samples the real radios (phys, interfaces, MLO links,
// stations, survey, debugfs statistics, hostapd state). Creating it starts
// nothing and cannot fail; it never touches the shared state.
#pragma once

#include <memory>
#include <string>

#include "control_context.h"
#include "sample.h"

namespace corvane {

struct SystemSourceSettings {
  std::string iw = "iw";
  std::string debugfs = "/sys/kernel/debug/ieee80211";
  bool any_driver = false;
  bool netlink = true;
  HostapdSettings hostapd;
};

class SystemSource : public Source {
 public:
  explicit SystemSource(SystemSourceSettings settings) : settings_(std::move(settings)) {}
  bool is_demo() const override { return false; }
  Sample sample() override;
  const SystemSourceSettings& settings() const { return settings_; }

 private:
  SystemSourceSettings settings_;
};

std::unique_ptr<Source> system_source_new(SystemSourceSettings settings);

}  // namespace corvane
