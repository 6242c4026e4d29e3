// The demo source: a synthetic MT7996 access point (three MLO links, four
// clients, survey, neighbours, channel lists and a driver panel), so the
// daemon and the page run without Wi-Fi hardware.
#pragma once

#include <functional>
#include <memory>

#include "sample.h"

namespace corvane {

std::unique_ptr<Source> demo_source_new();

}  // namespace corvane
