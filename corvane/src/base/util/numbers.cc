/*
 * Turns decimal text into a double. The sign is taken off first, then the words for infinity and
 * NaN are matched without regard to case, then a scan by hand settles whether the rest has the
 * accepted form, and only then does std::from_chars convert it. When the conversion reports a
 * value out of range, the text itself is measured to choose between infinity and zero. The sign
 * goes back on at the very end.
 */
#include "numbers.h"

#include <algorithm>

#include "util.h"

namespace corvane {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_decimal(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The form is checked here: from_chars alone would also take looser
  // forms such as "nan(...)".
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "", "." and "e5"
  // are refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero: the decimal position of
    // the leading significant digit plus the exponent tells which.
    long long pos = 0;
    const std::string_view mant = body.substr(0, mantissa_end);
    const size_t first = mant.find_first_not_of("0.");
    size_t dot = mant.find('.');
    if (dot == std::string_view::npos) dot = mant.size();
    if (first != std::string_view::npos) {
      // The mantissa is read as 0.d... times ten to the power pos: "123.4" gives 3, "0.001" gives
      // -2.
      pos = first < dot ? static_cast<long long>(dot - first) : -static_cast<long long>(first - dot - 1);
    }
    long long exp = 0;
    if (mantissa_end < body.size()) {
      std::string_view e = body.substr(mantissa_end + 1);
      const bool eneg = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
      // Leading zeros go first, so that the length below reflects the size of the exponent; for an
      // exponent of zeros alone, min turns npos into the whole length.
      e.remove_prefix(std::min(e.find_first_not_of('0'), e.size()));
      // Any exponent this long is far outside the double range either way.
      if (e.size() > 15) {
        exp = 1'000'000'000'000'000LL;
      } else {
        std::from_chars(e.data(), e.data() + e.size(), exp);
      }
      if (eneg) exp = -exp;
    }
    // "1e400" gives 1 + 400, so infinity; "0.001e-400" gives -2 - 400, so zero.
    v = pos + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace corvane
