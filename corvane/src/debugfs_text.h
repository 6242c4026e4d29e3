// Internal to the debugfs module: the line splitting and number reading its
// readers share. Not for use by other modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// Lines split at line feeds, a carriage return before a line feed removed,
// nothing else trimmed.
std::vector<std::string_view> split_lines(std::string_view text);

// Unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> parse_link_id(std::string_view s);

}  // namespace corvane
