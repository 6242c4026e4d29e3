/*
 * Checks UTF-8 repair, validation and decoding, and the shortening of long texts to their two
 * ends. One table drives repair and validation together, so each input tests the two against each
 * other. The shortening runs both as one call and through TextEnds, which is fed in pieces and
 * then emptied by take, and both ways must give the same text.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

const std::string R = "\xEF\xBF\xBD";

// Each maximal invalid subsequence becomes one U+FFFD; the cases follow the
// well-formed byte ranges of the Unicode standard's UTF-8 table.
TEST(MakeValidUtf8, OneReplacementPerMaximalInvalidSubsequence) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ASCII", "plain", "plain"},
      {"valid 2, 3 and 4 bytes", "\xC3\xA9\xE2\x98\x95\xF0\x9F\x93\xB6", "\xC3\xA9\xE2\x98\x95\xF0\x9F\x93\xB6"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"two continuations", "\x80\xBF", R + R},
      {"C0 and C1 never lead", "\xC0\xAF\xC1\xBF", R + R + R + R},
      {"F5 to FF never lead", "\xF5\x80\xFF", R + R + R},
      {"truncated 3-byte sequence", "x\xE2\x98", "x" + R},
      {"truncated 4-byte sequence", "\xF0\x9F\x93y", R + "y"},
      {"truncated at the end", "\xF0\x9F", R},
      {"overlong E0 80", "\xE0\x80\x80", R + R + R},
      {"surrogate ED A0", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F4 8F is the last good start", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"interrupted by ASCII", "\xE2\x98" "a\xC3", R + "a" + R},
      {"the example of the standard", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_valid_utf8(c.in), c.want) << c.name;
    // Input counts as valid exactly when repair has nothing to change, so want doubles as the
    // expected verdict.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << c.name;
    EXPECT_TRUE(is_valid_utf8(make_valid_utf8(c.in))) << c.name;
  }
}

TEST(Utf8Decode, CodePointsAndLengths) {
  // Offsets passed to utf8_decode are bytes, not characters: the sequences of one, two, three and
  // four bytes start at 0, 1, 3 and 6, and the cut one, E2 98, at 10.
  const std::string s = "A\xC3\xA9\xE2\x98\x95\xF0\x9F\x93\xB6\xE2\x98";
  Utf8Char a = utf8_decode(s, 0);
  EXPECT_TRUE(a.valid);
  EXPECT_EQ(a.cp, 0x41u);
  EXPECT_EQ(a.len, 1u);
  EXPECT_EQ(utf8_decode(s, 1).cp, 0xE9u);
  EXPECT_EQ(utf8_decode(s, 3).cp, 0x2615u);
  Utf8Char four = utf8_decode(s, 6);
  EXPECT_EQ(four.cp, 0x1F4F6u);
  EXPECT_EQ(four.len, 4u);
  Utf8Char cut = utf8_decode(s, 10);
  EXPECT_FALSE(cut.valid);
  // The length of a failed decode covers the whole broken sequence, here both bytes.
  EXPECT_EQ(cut.len, 2u);
}

// A text up to the bound is kept as it is; a longer one keeps its two
// ends, each shortened to whole characters, whatever pieces it came in.
TEST(TextEnds, KeepsStartAndEndOfWhatDoesNotFit) {
  struct Case {
    const char* name;
    // A byte count, split evenly between the two ends. With 8, each end gets 4 bytes: the head
    // drops half a character and keeps abc, the tail drops two stray bytes and keeps zz, so 18 - 5
    // = 13 bytes are cut.
    size_t max;
    std::string in;
    std::string want;
  } cases[] = {
      {"fits exactly", 10, "0123456789", "0123456789"},
      {"empty", 10, "", ""},
      {"one byte over", 10, "0123456789X", "01234 [... 1 bytes cut ...] 6789X"},
      {"ASCII", 10, "abcdefghijklmnop", "abcde [... 6 bytes cut ...] lmnop"},
      // The head would end inside "é", the tail begin inside "€".
      {"characters stay whole", 8, "abc\xC3\xA9xxxxxxxx\xE2\x82\xACzz", "abc [... 13 bytes cut ...] zz"},
      {"a character just fits", 8, "ab\xC3\xA9xxxxxxxx\xE2\x82\xACz", "ab\xC3\xA9 [... 8 bytes cut ...] \xE2\x82\xACz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_text_ends(c.in, c.max), c.want);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}}) {
      TextEnds ends(c.max);
      for (size_t i = 0; i < c.in.size(); i += piece) ends.append(std::string_view(c.in).substr(i, piece));
      EXPECT_EQ(ends.size(), c.in.size());
      EXPECT_EQ(ends.take(), c.want) << "pieces of " << piece;
      EXPECT_EQ(ends.take(), "") << "taken once";
    }
  }
}

TEST(TextEnds, HoldsAboutTheBoundWhateverComes) {
  TextEnds ends(64);
  std::string chunk(1000, 'm');
  ends.append("begin");
  for (int i = 0; i < 1000; ++i) ends.append(chunk);
  ends.append("finish");
  const std::string kept = ends.take();
  EXPECT_EQ(kept.rfind("begin", 0), 0u);
  EXPECT_TRUE(kept.ends_with("finish"));
  // The 11 is begin plus finish, 5 + 6 bytes. All the input is ASCII, so no byte of the 64 is lost
  // to keeping characters whole.
  EXPECT_NE(kept.find(" [... " + std::to_string(1000 * 1000 + 11 - 64) + " bytes cut ...] "), std::string::npos);
  EXPECT_LT(kept.size(), 64u + 40u);
}

}  // namespace
}  // namespace corvane
