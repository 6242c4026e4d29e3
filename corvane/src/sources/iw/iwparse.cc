// Number conversions and text helpers shared by every iw output parser.
#include "iwparse.h"

#include <cmath>
#include <limits>

#include "iwparse_text.h"
#include "utf8.h"
#include "util.h"

namespace corvane {

namespace {

// Sets `len` to the byte length of the character at `i` even when the answer is false, so callers
// can step over whole characters.
bool is_ws_at(std::string_view s, size_t i, size_t* len) {
  *len = utf8_decode(s, i).len;
  return trim_ws(s.substr(i, *len)).empty();
}

}  // namespace

uint32_t iw_decimal_to_u32(double v) {
  // The range checks come first because casting a NaN or an out-of-range double to an integer is
  // undefined.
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
  // A view into `s`, so a caller can work out from its pointer where the rest begins.
  return s.substr(start, i - start);
}

namespace iwtext {

// The result points into `text` or, after a repair, into `storage`, so both must outlive it.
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
    // An escape needs all four characters; a cut-off "\x4" at the end stays as text.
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
  // Repaired only once all bytes are decoded, since one character may span several escapes:
  // "\xc3\xa9" is a single é.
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

}  // namespace iwtext

}  // namespace corvane
