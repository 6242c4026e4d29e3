// The 802.11be puncturing-pattern rule shared by the channel planner and the
// control executor. A bitmap's bit k is the k-th 20 MHz sub-channel counted
// from the lowest frequency of the channel. Pure functions, no state.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvane {

// The patterns allowed for a non-OFDMA transmission, one table per width.
inline constexpr std::array<uint32_t, 4> PUNCTURE_80 = {0x8, 0x4, 0x2, 0x1};
inline constexpr std::array<uint32_t, 12> PUNCTURE_160 = {0x80, 0x40, 0x20, 0x10, 0x8, 0x4,
                                                          0x2,  0x1,  0xc0, 0x30, 0xc, 0x3};
inline constexpr std::array<uint32_t, 24> PUNCTURE_320 = {
    0xc000, 0x3000, 0xc00,  0x300,  0xc0,   0x30,   0xc,   0x3,   0xf000, 0xf00, 0xf0, 0xf,
    0xfc00, 0xf300, 0xf0c0, 0xf030, 0xf00c, 0xf003, 0xc00f, 0x300f, 0xc0f, 0x30f, 0xcf, 0x3f};

struct PuncturePatterns {
  uint32_t width;
  std::span<const uint32_t> patterns;
};

inline constexpr std::array<PuncturePatterns, 3> PUNCTURE_PATTERNS = {{
    {80, PUNCTURE_80},
    {160, PUNCTURE_160},
    {320, PUNCTURE_320},
}};

// The table of a width in MHz; empty for any width but 80, 160 and 320.
std::span<const uint32_t> puncture_patterns(uint32_t width);

// True when `bitmap` may be used on a channel of `width` MHz centred on
// `center1` with its primary 20 MHz channel at `freq`: 0 always; otherwise
// the primary must lie inside the channel, its bit must be clear and the
// bitmap must be one of the width's patterns.
bool puncture_valid(uint32_t width, uint32_t center1, uint32_t freq, uint32_t bitmap);

}  // namespace corvane
