/*
 * Decides whether puncturing some 20 MHz sub-channels would give a link more usable width than it
 * has now. advise_puncturing turns the busy bins into a bitmap, finds the cheapest valid pattern
 * that covers it and compares the width left over with the present clear width. It leaves either
 * advice or a note on the link, or neither when puncturing does not apply or no bin is busy. In
 * each bitmap bit k stands for bin k, so the bins must be in ascending frequency order.
 */
#include <bit>
#include <cstdio>

#include "planner.h"
#include "planner_internal.h"
#include "puncture.h"

namespace corvane {

namespace {

// No busy bit may lie outside the pattern: busy 0x4 is covered by 0xc but not by 0x3.
bool covers(uint32_t pattern, uint32_t busy) { return (busy & ~pattern) == 0; }

std::string hex_text(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

}  // namespace

std::optional<uint32_t> first_puncture_pattern(std::span<const uint32_t> table, uint32_t busy,
                                               uint32_t width, uint32_t center1, uint32_t freq) {
  for (uint32_t p : table) {
    if (covers(p, busy) && puncture_valid(width, center1, freq, p)) return p;
  }
  return std::nullopt;
}

// Fewest punctured bits win, then the smaller value. `first` is returned unchecked if nothing
// beats it, so it must already cover `busy` and be valid.
uint32_t best_puncture_pattern(uint32_t first, std::span<const uint32_t> rest, uint32_t busy,
                               uint32_t width, uint32_t center1, uint32_t freq) {
  uint32_t best = first;
  for (uint32_t p : rest) {
    if (!covers(p, busy) || !puncture_valid(width, center1, freq, p)) continue;
    int bits = std::popcount(p);
    int best_bits = std::popcount(best);
    if (bits < best_bits || (bits == best_bits && p < best)) best = p;
  }
  return best;
}

std::vector<uint32_t> punctured_freqs(std::span<const NeighbourSummary> bins, uint32_t bitmap) {
  std::vector<uint32_t> out;
  // Shifting a 32-bit value by 32 or more is undefined, hence the bound.
  for (size_t k = 0; k < bins.size() && k < 32; ++k) {
    if (bitmap & (uint32_t{1} << k)) out.push_back(bins[k].freq);
  }
  return out;
}

void advise_puncturing(LinkPlan& link, std::optional<bool> eht, uint32_t in_place) {
  link.puncture.reset();
  link.puncture_note.reset();
  // Only an explicit false rules the radio out; an unknown `eht` still gets advice.
  if (!link.center1 || eht == false || link.width < 80 || link.bins.empty()) return;

  uint32_t busy = 0;
  for (size_t k = 0; k < link.bins.size() && k < 32; ++k) {
    if (link.bins[k].busy) busy |= uint32_t{1} << k;
  }
  if (busy == 0) return;

  const uint32_t clear_before = clear_width(link.bins, in_place);
  // When the bitmap in place already covers every busy bin, that is what
  // the note says whenever no pattern does better.
  const bool covered = in_place != 0 && covers(in_place, busy);
  auto covered_note = [&] {
    return "the puncturing in place (" + hex_text(in_place) + ") already covers every busy subchannel";
  };
  const std::span<const uint32_t> table = puncture_patterns(link.width);
  const auto first = first_puncture_pattern(table, busy, link.width, *link.center1, link.freq);
  if (!first) {
    link.puncture_note =
        covered ? covered_note()
                : "busy subchannels cannot be covered by a valid puncturing pattern (or the primary "
                  "20 MHz is busy)";
    return;
  }
  // Patterns before the first covering one cannot win, so only the rest of
  // the table is searched.
  size_t pos = 0;
  while (pos < table.size() && table[pos] != *first) ++pos;
  const uint32_t best = best_puncture_pattern(*first, table.subspan(pos + 1), busy, link.width,
                                              *link.center1, link.freq);

  const auto bins = static_cast<int64_t>(link.bins.size());
  // Four bins and pattern 0x8 leave (4 - 1) * 20 = 60 MHz; against 40 MHz clear before, the gain
  // of 20 is just enough. Signed arithmetic is needed because the gain can be negative.
  const int64_t clear_after = (bins - std::popcount(best)) * 20;
  const int64_t gain = clear_after - static_cast<int64_t>(clear_before);
  // The pattern in place gains nothing, so it is never the advice.
  if (gain < 20 || best == in_place) {
    link.puncture_note =
        covered ? covered_note() : "puncturing would only gain " + std::to_string(gain) + " MHz";
    return;
  }
  link.puncture = PunctureAdvice{
      .bitmap = best,
      .bitmap_hex = hex_text(best),
      .clear_before_mhz = clear_before,
      .clear_after_mhz = static_cast<uint32_t>(clear_after),
      .gain_mhz = static_cast<int32_t>(gain),
      .punctured_freqs = punctured_freqs(link.bins, best),
  };
}

}  // namespace corvane
