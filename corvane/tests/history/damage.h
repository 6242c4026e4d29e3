// Damaged copies of a history file for the tests of its reader: bytes
// flipped, runs cut out, pieces of the text repeated elsewhere. The same
// copies every run, so that a failure repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::testing {

class Damage {
 public:
  // `base` with one to three damages.
  std::string of(const std::string& base) {
    std::string text = base;
    for (int k = 1 + static_cast<int>(next(3)); k > 0; --k) {
      const size_t at = next(text.size());
      switch (next(3)) {
        case 0: text[at] = ALPHABET[next(ALPHABET.size())]; break;
        case 1: text.erase(at, 1 + next(8)); break;
        default: text.insert(at, text.substr(next(text.size()), 1 + next(12))); break;
      }
    }
    return text;
  }

 private:
  // What a JSON text is made of, and a byte that is not UTF-8.
  static constexpr std::string_view ALPHABET = "[]{}\",:0123456789-+.eEnulltrue \\\xff";

  size_t next(size_t n) {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return static_cast<size_t>(x_ % n);
  }
  uint64_t x_ = 0x2545F4914F6CDD1DULL;
};

}  // namespace corvane::testing
