/*
 * Small stateless helpers for clocks, rounding, frequency bands, white space, system errors, ASCII
 * case and lines. Trimming works on whole characters through the shared UTF-8 decoder, whereas the
 * case functions work byte by byte through one common folding step. trim_ws and split_lines copy
 * no text: their results point into the caller's text and are valid only as long as it is.
 */
#include "util.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "utf8.h"

namespace corvane {

// Seconds since the Unix epoch; a clock set before it reads as 0.0, not as a negative time.
double wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The starting point is arbitrary and setting the wall clock does not move it, so only the
// difference between two readings has a meaning.
double mono_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double round_to(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  double scale = 1.0;
  for (int i = 0; i < decimals; ++i) scale *= 10.0;
  const double scaled = x * scale;
  // Scaling overflowed: a value this large has no digits after the point
  // at any precision, so it is already rounded.
  if (!std::isfinite(scaled)) return x;
  // std::round rounds halves away from zero.
  return std::round(scaled) / scale;
}

// Ties differ from round_to: 0.125 at two decimals is "0.12" here but 0.13 there.
std::string fixed(double x, int decimals) {
  // glibc's printf rounds the exact binary value, ties to even.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

// Each bound belongs to the band above it: 5924 is "5G", 5925 is "6G". No value is refused, so 0
// is "2.4G".
std::string_view band_label(uint32_t f) {
  if (f < 3000) return "2.4G";
  if (f < 5925) return "5G";
  return "6G";
}

std::optional<std::string> band_label(std::optional<uint32_t> f) {
  if (!f) return std::nullopt;
  return std::string(band_label(*f));
}

namespace {

bool is_white_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Char ch = utf8_decode(s, begin);
    if (!ch.valid || !is_white_space(ch.cp)) break;
    begin += ch.len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const Utf8Char ch = utf8_decode(s, start);
    // The decoded character must end exactly at `end`. With a space followed by a stray 0x80, the
    // step back lands on the space, whose length of 1 falls short of `end`, so trimming stops and
    // the stray byte is kept.
    if (!ch.valid || start + ch.len != end || !is_white_space(ch.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
// strerror_r comes in two kinds: glibc's returns the text, the POSIX one
// (musl) fills the buffer and returns 0 or an error number.
[[maybe_unused]] const char* error_text_of(const char* text, const char*) { return text; }
[[maybe_unused]] const char* error_text_of(int failed, const char* buf) {
  return failed == 0 ? buf : "Unknown error";
}
}  // namespace

std::string os_error_text(int err) {
  char buf[256] = "";
  // Overload resolution on the return type of strerror_r picks the matching helper, so no platform
  // test is needed; the other helper stays unused.
  const char* text = error_text_of(strerror_r(err, buf, sizeof buf), buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

namespace {
// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters stay whole and the locale
// plays no part.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "a\r\n\nb\n" gives "a", "" and "b": a final newline adds no empty line, and an empty text gives
// no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // A "\r" is dropped only as part of "\r\n"; one at the end of an unterminated last line stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace corvane
