#include "puncture.h"

namespace corvane {

std::span<const uint32_t> puncture_patterns(uint32_t width) {
  for (const auto& t : PUNCTURE_PATTERNS) {
    if (t.width == width) return t.patterns;
  }
  return {};
}

bool puncture_valid(uint32_t width, uint32_t center1, uint32_t freq, uint32_t bitmap) {
  if (bitmap == 0) return true;
  auto table = puncture_patterns(width);
  if (table.empty()) return false;
  // A primary below the bottom of the channel gives a negative offset: the
  // division must round toward minus infinity so it can never land on bin 0.
  const int64_t offset = int64_t{width / 2} + int64_t{freq} - int64_t{center1};
  int64_t k = offset / 20;
  if (offset % 20 != 0 && offset < 0) --k;
  if (k < 0 || k > 15) return false;
  if (bitmap & (uint32_t{1} << k)) return false;
  for (uint32_t p : table) {
    if (p == bitmap) return true;
  }
  return false;
}

}  // namespace corvane
