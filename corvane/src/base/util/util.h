// Small helpers shared by every module: wall clock, rounding, band labels,
// white-space trimming and system error texts. Nothing here locks, allocates
// behind the caller's back or touches global state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Wall-clock seconds since the Unix epoch (seconds + nanoseconds / 1e9);
// 0.0 when the clock reads before the epoch.
double wall_now();

// Monotonic seconds since an arbitrary origin.
double mono_now();

// Nearest value at `decimals` places, halves away from zero, after scaling
// (x * 10^decimals, rounded, divided back). Used for every derived value.
// A value too large to carry such digits comes back unchanged.
double round_to(double x, int decimals);

// Fixed-decimal text with an exact half rounded to the even neighbour, the
// form used inside message texts ("%.1f" on a correctly rounded printf).
std::string fixed(double x, int decimals);

// Band label of a frequency in MHz: below 3000 "2.4G", below 5925 "5G",
// else "6G".
std::string_view band_label(uint32_t freq_mhz);
std::optional<std::string> band_label(std::optional<uint32_t> freq_mhz);

// ASCII letters lowered, every other byte unchanged.
std::string ascii_lower(std::string_view s);
// Equal when ASCII letters are compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of an ASCII hexadecimal digit (either case), or -1.
int hex_value(char c);

// Removes leading and trailing Unicode White_Space (not just ASCII blanks).
std::string_view trim_ws(std::string_view s);

// "<strerror text> (os error N)".
std::string os_error_text(int err);

// Lines split at each "\n", a "\r" before it dropped; a final newline does
// not start another line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace corvane
