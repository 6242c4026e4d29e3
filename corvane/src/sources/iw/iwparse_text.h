// Text helpers shared by the iw output parsers only (not a public interface):
// line splitting, trimming and RE2 group access over string views. Nothing
// here allocates except where a result must own its text.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"
namespace corvane::iwtext {


// `text` itself when it is valid UTF-8, else a repaired copy kept in
// `storage`. Keeps the regular expressions and every extracted field working
// on well-formed text whatever the tool printed.
std::string_view valid_utf8(std::string_view text, std::string& storage);

// An SSID as iw prints it, with each byte that is not printable ASCII (and
// a backslash, and a space at either end) written as "\xNN": every "\x"
// with exactly two hex digits becomes its byte again, any other backslash
// stays, and bytes that then form no valid UTF-8 are repaired.
std::string unescape_ssid(std::string_view printed);

// Leading Unicode white space removed.
std::string_view trim_start_ws(std::string_view s);

// Every leading and trailing ":", blank or tab removed.
std::string_view trim_colons_blanks(std::string_view s);

inline std::string_view view(re2::StringPiece p) { return {p.data(), p.size()}; }
inline re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

// Unanchored match of `re` against `text`; group 0 is the whole match, an
// unmatched optional group has a null data pointer. Patterns carry their own
// "^" where they must start at the beginning.
template <size_t N>
std::optional<std::array<re2::StringPiece, N>> match(const RE2& re, std::string_view text) {
  std::array<re2::StringPiece, N> groups;
  if (!re.Match(piece(text), 0, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(N))) {
    return std::nullopt;
  }
  return groups;
}

inline bool matched(re2::StringPiece p) { return p.data() != nullptr; }

}  // namespace corvane::iwtext
