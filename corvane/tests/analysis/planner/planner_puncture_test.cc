#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "planner.h"
#include "planner_internal.h"
#include "puncture.h"

namespace corvane {
namespace {

constexpr const char* kCannotCover =
    "busy subchannels cannot be covered by a valid puncturing pattern (or the primary 20 MHz is "
    "busy)";

// A link whose bins are in place: `busy` marks the busy bins by frequency.
LinkPlan link_with(uint32_t width, std::optional<uint32_t> center1, uint32_t primary,
                   std::vector<uint32_t> busy) {
  LinkPlan l;
  l.iface = "wlan0";
  l.freq = primary;
  l.width = width;
  l.center1 = center1;
  if (width >= 40 && center1) {
    for (uint32_t k = 0; k < width / 20; ++k) {
      NeighbourSummary s;
      s.freq = *center1 - width / 2 + 10 + 20 * k;
      s.primary = s.freq == primary;
      s.busy = std::find(busy.begin(), busy.end(), s.freq) != busy.end();
      l.bins.push_back(s);
    }
  } else {
    NeighbourSummary s;
    s.freq = primary;
    s.primary = true;
    s.busy = !busy.empty();
    l.bins.push_back(s);
  }
  return l;
}

TEST(Puncturing, Advice) {
  struct Case {
    const char* name;
    LinkPlan link;
    std::optional<bool> eht;
    std::optional<PunctureAdvice> advice;
    std::optional<std::string> note;
  } cases[] = {
      {"80: bin 5220 busy", link_with(80, 5210, 5180, {5220}), true,
       PunctureAdvice{4, "0x4", 40, 60, 20, {5220}}, std::nullopt},
      {"80: bin 5200 busy", link_with(80, 5210, 5180, {5200}), std::nullopt,
       PunctureAdvice{2, "0x2", 20, 60, 40, {5200}}, std::nullopt},
      {"80: primary busy", link_with(80, 5210, 5180, {5180}), true, std::nullopt, kCannotCover},
      {"80: two busy bins", link_with(80, 5210, 5180, {5200, 5240}), true, std::nullopt,
       kCannotCover},
      {"160: bits 2 and 4 are not one pair", link_with(160, 5250, 5180, {5220, 5260}), true,
       std::nullopt, kCannotCover},
      {"160: bits 6 and 7", link_with(160, 5250, 5180, {5300, 5320}), true,
       PunctureAdvice{0xc0, "0xc0", 80, 120, 40, {5300, 5320}}, std::nullopt},
      // A single busy bit prefers the single-bit pattern over the pair.
      {"160: bit 6", link_with(160, 5250, 5180, {5300}), true,
       PunctureAdvice{0x40, "0x40", 80, 140, 60, {5300}}, std::nullopt},
      // The busy upper 80 MHz of a 320 MHz channel with an 80 MHz pattern.
      {"320: upper quarter", link_with(320, 6105, 5955, {6195, 6215, 6235, 6255}), true,
       PunctureAdvice{0xf000, "0xf000", 160, 240, 80, {6195, 6215, 6235, 6255}}, std::nullopt},
      // Primary at the top: no single bits on 320 MHz, so the aligned pair.
      {"320: primary at the top", link_with(320, 6105, 6255, {6195}), true,
       PunctureAdvice{0x3000, "0x3000", 40, 280, 240, {6195, 6215}}, std::nullopt},
      {"all bins free", link_with(80, 5210, 5180, {}), true, std::nullopt, std::nullopt},
      {"eht off", link_with(80, 5210, 5180, {5220}), false, std::nullopt, std::nullopt},
      {"40 MHz", link_with(40, 5190, 5180, {5200}), true, std::nullopt, std::nullopt},
      {"no center1", link_with(80, std::nullopt, 5180, {5180}), true, std::nullopt,
       std::nullopt},
  };
  for (Case& c : cases) {
    c.link.puncture_note = "stale";
    advise_puncturing(c.link, c.eht);
    EXPECT_EQ(c.link.puncture, c.advice) << c.name;
    EXPECT_EQ(c.link.puncture_note, c.note) << c.name;
  }
}

TEST(Puncturing, BitmapInPlace) {
  const std::string covered = "the puncturing in place (0x80) already covers every busy subchannel";
  struct Case {
    const char* name;
    LinkPlan link;
    uint32_t in_place;
    std::optional<PunctureAdvice> advice;
    std::optional<std::string> note;
  } cases[] = {
      // The busy bin is the punctured one: nothing to advise.
      {"160: bit 7 busy and punctured", link_with(160, 5250, 5180, {5320}), 0x80, std::nullopt, covered},
      {"80: bit 3 busy and punctured", link_with(80, 5210, 5180, {5240}), 0x8, std::nullopt,
       "the puncturing in place (0x8) already covers every busy subchannel"},
      // A pair is punctured where one bin is busy now: the single bin frees
      // 20 MHz more than the link has.
      {"160: pair in place, one bin busy", link_with(160, 5250, 5180, {5320}), 0xc0,
       PunctureAdvice{0x80, "0x80", 120, 140, 20, {5320}}, std::nullopt},
      // The neighbour moved: the punctured bin counts as not usable now.
      {"80: punctured bit 3, bit 2 busy", link_with(80, 5210, 5180, {5220}), 0x8,
       PunctureAdvice{0x4, "0x4", 40, 60, 20, {5220}}, std::nullopt},
      {"160: punctured bit 7, bits 6 and 7 busy", link_with(160, 5250, 5180, {5300, 5320}), 0x80,
       PunctureAdvice{0xc0, "0xc0", 80, 120, 40, {5300, 5320}}, std::nullopt},
      // Bitmaps of no table: a pattern that covers with fewer bins, or none.
      {"80: a pair in place, one bin busy", link_with(80, 5210, 5180, {5240}), 0xc,
       PunctureAdvice{0x8, "0x8", 40, 60, 20, {5240}}, std::nullopt},
      {"160: covered where no pattern covers", link_with(160, 5250, 5180, {5220, 5260}), 0x3c, std::nullopt,
       "the puncturing in place (0x3c) already covers every busy subchannel"},
      {"80: primary busy", link_with(80, 5210, 5180, {5180}), 0x8, std::nullopt, kCannotCover},
  };
  for (Case& c : cases) {
    advise_puncturing(c.link, true, c.in_place);
    EXPECT_EQ(c.link.puncture, c.advice) << c.name;
    EXPECT_EQ(c.link.puncture_note, c.note) << c.name;
  }
}

TEST(Puncturing, FirstAndBestPatterns) {
  // 160 MHz, centre 5250, primary 5180 (bit 0).
  auto table = puncture_patterns(160);
  EXPECT_EQ(first_puncture_pattern(table, 0x40, 160, 5250, 5180), 0x40u);
  EXPECT_EQ(first_puncture_pattern(table, 0xc0, 160, 5250, 5180), 0xc0u);
  EXPECT_EQ(first_puncture_pattern(table, 0x1, 160, 5250, 5180), std::nullopt);
  EXPECT_EQ(first_puncture_pattern(table, 0x14, 160, 5250, 5180), std::nullopt);
  EXPECT_EQ(first_puncture_pattern({}, 0x4, 160, 5250, 5180), std::nullopt);

  // The first covering pattern of a table can be a pair where a single bit
  // would do; the best one has the fewest bits, whatever the table order.
  const uint32_t reordered[] = {0xc0, 0x30, 0x80, 0x40};
  auto first = first_puncture_pattern(reordered, 0x40, 160, 5250, 5180);
  ASSERT_EQ(first, 0xc0u);
  EXPECT_EQ(best_puncture_pattern(*first, std::span(reordered).subspan(1), 0x40, 160, 5250, 5180),
            0x40u);

  // Over the 320 MHz table: every busy map gives the same best pattern for
  // any order of the table.
  std::vector<uint32_t> t320(puncture_patterns(320).begin(), puncture_patterns(320).end());
  std::mt19937 rng(7);
  for (uint32_t busy : {0x1000u, 0xc000u, 0x0300u, 0x0f00u, 0x3000u, 0x000cu}) {
    auto f = first_puncture_pattern(t320, busy, 320, 6105, 5955);
    ASSERT_TRUE(f) << busy;
    const uint32_t want = best_puncture_pattern(*f, t320, busy, 320, 6105, 5955);
    for (int round = 0; round < 5; ++round) {
      std::vector<uint32_t> shuffled = t320;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      auto fs = first_puncture_pattern(shuffled, busy, 320, 6105, 5955);
      ASSERT_TRUE(fs);
      size_t pos = std::find(shuffled.begin(), shuffled.end(), *fs) - shuffled.begin();
      EXPECT_EQ(best_puncture_pattern(*fs, std::span(shuffled).subspan(pos + 1), busy, 320, 6105,
                                      5955),
                want)
          << busy;
    }
  }
  EXPECT_EQ(best_puncture_pattern(0xf000, t320, 0x1000, 320, 6105, 5955), 0x3000u);
}

TEST(Puncturing, PuncturedFreqs) {
  LinkPlan l = link_with(160, 5250, 5180, {});
  EXPECT_EQ(punctured_freqs(l.bins, 0xc0), (std::vector<uint32_t>{5300, 5320}));
  EXPECT_EQ(punctured_freqs(l.bins, 0x0), (std::vector<uint32_t>{}));
  EXPECT_EQ(punctured_freqs(l.bins, 0x102), (std::vector<uint32_t>{5200}));
}

}  // namespace
}  // namespace corvane
