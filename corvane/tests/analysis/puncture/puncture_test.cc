#include "puncture.h"

#include <gtest/gtest.h>

#include <bit>

namespace corvane {
namespace {

struct Case {
  uint32_t width, center1, freq, bitmap;
  bool valid;
};

TEST(PunctureValid, Table) {
  const Case cases[] = {
      // No puncturing is always allowed, even without a table for the width.
      {80, 5210, 5180, 0, true},
      {40, 5190, 5180, 0, true},
      {40, 5190, 5180, 2, false},
      {20, 5180, 5180, 1, false},
      // 80 MHz: one sub-channel, never the primary, only listed patterns.
      {80, 5210, 5180, 0x4, true},
      {80, 5210, 5180, 0x1, false},
      {80, 5210, 5180, 0x6, false},
      {80, 5210, 5240, 0x1, true},
      {80, 5210, 5240, 0x8, false},
      // 160 MHz: single sub-channels and aligned pairs.
      {160, 5250, 5180, 0xc0, true},
      {160, 5250, 5180, 0x60, false},
      {160, 5250, 5180, 0x3, false},
      {160, 5250, 5320, 0x3, true},
      // 320 MHz: primary bit 15 forbids the top quarter.
      {320, 6105, 5955, 0xf000, true},
      {320, 6105, 6255, 0xf000, false},
      {320, 6105, 6255, 0xf, true},
      {320, 6105, 5955, 0xf003, false},
      {320, 6105, 6015, 0xf003, true},
      {320, 6105, 6015, 0x1, false},  // single sub-channels are not 320 MHz patterns
  };
  for (const auto& c : cases) {
    EXPECT_EQ(puncture_valid(c.width, c.center1, c.freq, c.bitmap), c.valid)
        << c.width << " " << c.center1 << " " << c.freq << " 0x" << std::hex << c.bitmap;
  }
}

TEST(PunctureValid, PrimaryBelowTheChannelOrPastBin15RefusesEveryPattern) {
  // 80 MHz centred on 5210 starts at 5170. A primary 10 MHz below the bottom
  // gives an offset of -10: rounding toward zero would call it bin 0.
  for (uint32_t freq : {5160u, 5169u, 5100u, 2412u}) {
    for (uint32_t p : PUNCTURE_80) {
      EXPECT_FALSE(puncture_valid(80, 5210, freq, p)) << freq << " 0x" << std::hex << p;
    }
  }
  // The bin index is checked against the 16 bits of a bitmap, not against
  // the width: bin 15 is the last one accepted.
  EXPECT_TRUE(puncture_valid(320, 6105, 6255, 0x3));
  EXPECT_FALSE(puncture_valid(320, 6105, 6275, 0x3));
  EXPECT_FALSE(puncture_valid(320, 6105, 5935, 0xc000));
  EXPECT_TRUE(puncture_valid(80, 5210, 5470, 0x1));
  EXPECT_FALSE(puncture_valid(80, 5210, 5490, 0x1));
}

TEST(PunctureValid, EveryPatternIsAcceptedWithAPrimaryItLeavesClear) {
  for (const auto& t : PUNCTURE_PATTERNS) {
    const uint32_t center = 6105;
    for (uint32_t p : t.patterns) {
      const int free_bin = std::countr_one(p);  // lowest clear bit
      const uint32_t freq = center - t.width / 2 + 10 + 20 * free_bin;
      EXPECT_TRUE(puncture_valid(t.width, center, freq, p)) << t.width << " 0x" << std::hex << p;
      const int busy_bin = std::countr_zero(p);
      EXPECT_FALSE(puncture_valid(t.width, center, center - t.width / 2 + 10 + 20 * busy_bin, p));
    }
  }
}

TEST(PuncturePatterns, TablesByWidth) {
  EXPECT_EQ(puncture_patterns(80).size(), 4u);
  EXPECT_EQ(puncture_patterns(160).size(), 12u);
  EXPECT_EQ(puncture_patterns(320).size(), 24u);
  EXPECT_TRUE(puncture_patterns(40).empty());
  EXPECT_TRUE(puncture_patterns(0).empty());
  EXPECT_EQ(puncture_patterns(320).front(), 0xc000u);
  EXPECT_EQ(puncture_patterns(320).back(), 0x3fu);
}

}  // namespace
}  // namespace corvane
