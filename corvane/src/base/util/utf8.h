// The one UTF-8 decoder of the program, with its one repair rule: each
// maximal invalid subsequence (the longest start of a well-formed sequence
// that is cut short, or a single byte that can start none) becomes one
// U+FFFD, as the Unicode standard recommends. Also the one way a text that
// came from outside is cut down to a bound: its start and its end are kept,
// split only between characters.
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

// Keeps a text of any length in about `max` bytes of memory, fed piece by
// piece. A text of at most `max` bytes is kept unchanged; a longer one keeps
// its first and its last half of `max` bytes, shortened to whole characters,
// joined by a mark that says how many bytes were left out:
// "start [... 1234 bytes cut ...] end".
class TextEnds {
 public:
  explicit TextEnds(size_t max);

  void append(std::string_view bytes);
  // Bytes appended so far.
  uint64_t size() const { return total_; }
  // The text as described above; the keeper is left empty.
  std::string take();

 private:
  size_t head_max_;
  size_t tail_max_;
  std::string head_;
  std::string tail_;  // the newest bytes; trimmed to tail_max_ now and then
  uint64_t total_ = 0;
};

// A whole text cut down as TextEnds would keep it.
std::string keep_text_ends(std::string text, size_t max);

}  // namespace corvane
