// Number conversions and text helpers shared by every iw output parser.
#include "iwparse.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "iwparse_text.h"
#include "util.h"

namespace corvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Unsigned magnitude of a digit string, absent when it exceeds `max`.
std::optional<uint64_t> magnitude(std::string_view digits, uint64_t max) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || v > max) return std::nullopt;
  return v;
}

template <typename T>
std::optional<T> unsigned_whole(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  auto v = magnitude(s, std::numeric_limits<T>::max());
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

// Number of bytes of the UTF-8 sequence led by `c` (1 for anything odd, so
// scanning always advances).
size_t seq_len(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ws_at(std::string_view s, size_t i, size_t* len) {
  size_t n = std::min(seq_len(static_cast<unsigned char>(s[i])), s.size() - i);
  *len = n;
  return trim_ws(s.substr(i, n)).empty();
}

}  // namespace

std::optional<uint32_t> iw_u32(std::string_view s) { return unsigned_whole<uint32_t>(s); }

std::optional<uint64_t> iw_u64(std::string_view s) { return unsigned_whole<uint64_t>(s); }

std::optional<int32_t> iw_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  // |INT32_MIN| is one more than INT32_MAX.
  uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  auto v = magnitude(s, limit);
  if (!v) return std::nullopt;
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(*v)) : static_cast<int32_t>(*v);
}

std::optional<double> iw_decimal(std::string_view s) {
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

  // Validate the plain decimal form ourselves: from_chars would also take
  // hexadecimal-free but looser forms such as "nan(...)".
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  size_t mantissa_end = i;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small becomes zero. The decimal
    // position of the leading significant digit tells which.
    long long pos = 0;
    std::string_view mant = body.substr(0, mantissa_end);
    size_t first = mant.find_first_not_of("0.");
    size_t dot = mant.find('.');
    if (dot == std::string_view::npos) dot = mant.size();
    if (first != std::string_view::npos) pos = first < dot ? static_cast<long long>(dot - first) : -static_cast<long long>(first - dot - 1);
    long long exp = 0;
    if (mantissa_end < body.size()) {
      std::string_view e = body.substr(mantissa_end + 1);
      bool eneg = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
      e.remove_prefix(std::min(e.find_first_not_of('0'), e.size()));
      // Any exponent this long is far outside the double range either way.
      if (e.size() > 15) {
        exp = 1'000'000'000'000'000LL;
      } else {
        std::from_chars(e.data(), e.data() + e.size(), exp);
      }
      if (eneg) exp = -exp;
    }
    v = pos + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

uint32_t iw_decimal_to_u32(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

std::string_view iw_first_word(std::string_view s) {
  size_t i = 0;
  size_t len = 0;
  while (i < s.size() && is_ws_at(s, i, &len)) i += len;
  size_t start = i;
  while (i < s.size() && !is_ws_at(s, i, &len)) i += len;
  return s.substr(start, i - start);
}

namespace iwtext {

std::vector<std::string_view> lines(std::string_view text) { return split_lines(text); }

std::string_view valid_utf8(std::string_view text, std::string& storage) {
  if (is_valid_utf8(text)) return text;
  storage = make_valid_utf8(text);
  return storage;
}

std::string unescape_ssid(std::string_view printed) {
  if (printed.find('\\') == std::string_view::npos) return make_valid_utf8(printed);
  std::string bytes;
  bytes.reserve(printed.size());
  for (size_t i = 0; i < printed.size(); ++i) {
    if (printed[i] == '\\' && i + 3 < printed.size() && printed[i + 1] == 'x') {
      int hi = hex_value(printed[i + 2]);
      int lo = hex_value(printed[i + 3]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi << 4 | lo));
        i += 3;
        continue;
      }
    }
    bytes.push_back(printed[i]);
  }
  return make_valid_utf8(bytes);
}

std::string_view trim_start_ws(std::string_view s) {
  std::string_view t = trim_ws(s);
  // trim_ws also cut the tail; put it back.
  size_t begin = t.empty() ? s.size() : static_cast<size_t>(t.data() - s.data());
  return s.substr(begin);
}

std::string_view trim_colons_blanks(std::string_view s) {
  size_t b = s.find_first_not_of(": \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(": \t");
  return s.substr(b, e - b + 1);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace iwtext

}  // namespace corvane
