// The one UTF-8 decoder of the program, with its one repair rule: each
// maximal invalid subsequence (the longest start of a well-formed sequence
// that is cut short, or a single byte that can start none) becomes one
// U+FFFD, as the Unicode standard recommends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct Utf8Char {
  uint32_t cp = 0;   // the code point; 0xFFFD when not valid
  size_t len = 0;    // bytes taken, at least 1 inside the text
  bool valid = false;
};

// Decodes the character at s[i] (i < s.size()). An invalid sequence takes
// its maximal subpart, so that a caller replacing it with one U+FFFD
// follows the repair rule.
Utf8Char utf8_decode(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);

// `s` with every maximal invalid subsequence replaced by U+FFFD.
std::string make_valid_utf8(std::string_view s);

// U+FFFD in UTF-8.
inline constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

}  // namespace corvane
