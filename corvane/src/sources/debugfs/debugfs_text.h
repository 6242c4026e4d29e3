// Internal to the debugfs module: the line splitting and number reading its
// readers share. Not for use by other modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util.h"

namespace corvane {

// Unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> parse_link_id(std::string_view s);

}  // namespace corvane
