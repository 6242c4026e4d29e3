// The number readers every parser shares: whole numbers in the range of a
// type and decimal numbers as doubles. Strict and total: a text is either a
// number of the expected form in its entirety or nothing; no locale, no
// blanks, no hexadecimal.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <string_view>

namespace corvane {

// ASCII decimal digits only (at least one), the whole text, within T's
// range; leading zeros are fine.
template <std::unsigned_integral T>
std::optional<T> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

// An optional "+" (for a signed T also "-") and then parse_digits. The most
// negative value of a signed T is accepted; "-0" is 0.
template <std::integral T>
std::optional<T> parse_whole(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parse_digits<uint64_t>(s);
  if (!magnitude) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    // |min| is one more than max.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    if (*magnitude > limit) return std::nullopt;
    if (!negative || *magnitude == 0) return static_cast<T>(*magnitude);
    // Negated one below the magnitude, so that |min| never has to fit.
    return static_cast<T>(-static_cast<int64_t>(*magnitude - 1) - 1);
  } else {
    if (*magnitude > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*magnitude);
  }
}

// A decimal number: an optional sign, digits with an optional fraction (at
// least one digit in all) and an optional exponent ("e" or "E", optional
// sign, digits); or, with an optional sign and in any case, "inf",
// "infinity" or "nan". Correctly rounded; a value beyond the double range
// becomes an infinity and one below it zero, each with the text's sign.
std::optional<double> parse_decimal(std::string_view s);

}  // namespace corvane
