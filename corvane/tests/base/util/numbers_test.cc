/*
 * Pins which texts the number parsers take and what they make of them; a refused text gives
 * nullopt. The text must be a number from end to end, so spaces, units and hex prefixes are
 * refused. The parsers part ways on range: parse_whole and parse_digits refuse a value that does
 * not fit the type, while parse_decimal turns it into infinity or zero.
 */
#include "numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace corvane {
namespace {

constexpr auto none = std::nullopt;

TEST(ParseWhole, SignDigitsAndRange) {
  // For unsigned types a plus is taken but a minus is not, even in "-0", whose value would fit.
  struct U32 {
    const char* in;
    std::optional<uint32_t> want;
  } u32[] = {
      {"0", 0u},          {"+7", 7u},       {"007", 7u},     {"4294967295", 4294967295u},
      {"4294967296", none}, {"-1", none},   {"-0", none},    {"", none},
      {"+", none},        {"++1", none},    {" 1", none},    {"1 ", none},
      {"0x10", none},     {"1.0", none},    {"\u0661\u0662", none},  // Arabic-Indic digits
      {"99999999999999999999999999", none},
  };
  // The quotes make an empty text or a stray space visible in the failure output.
  for (const auto& c : u32) EXPECT_EQ(parse_whole<uint32_t>(c.in), c.want) << '"' << c.in << '"';

  EXPECT_EQ(parse_whole<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse_whole<uint64_t>("18446744073709551616"), none);
  EXPECT_EQ(parse_whole<uint64_t>("+4294967296"), 4294967296ull);
  EXPECT_EQ(parse_whole<uint16_t>("65535"), 65535);
  // Leading zeros do not count against the range, however many digits the type's maximum has.
  EXPECT_EQ(parse_whole<uint16_t>("+00080"), 80);
  EXPECT_EQ(parse_whole<uint16_t>("65536"), none);

  // The lowest value has a magnitude one above the highest: -2147483648 must parse although
  // 2147483648 does not fit. Here "-0" is plain zero.
  struct I32 {
    const char* in;
    std::optional<int32_t> want;
  } i32[] = {
      {"-92", -92},      {"+5", 5},          {"-0", 0},        {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},   {"2147483648", none},
      {"-2147483649", none}, {"+-5", none},  {"-+5", none},    {"--5", none},
      {"-", none},       {"", none},         {"-92dBm", none},
  };
  for (const auto& c : i32) EXPECT_EQ(parse_whole<int32_t>(c.in), c.want) << '"' << c.in << '"';

  EXPECT_EQ(parse_whole<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parse_whole<int64_t>("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parse_whole<int64_t>("9223372036854775808"), none);
  EXPECT_EQ(parse_whole<int64_t>("-9223372036854775809"), none);

  // Digits alone: no sign at all.
  EXPECT_EQ(parse_digits<uint32_t>("12"), 12u);
  EXPECT_EQ(parse_digits<uint32_t>("+12"), none);
  // One past the maximum is refused and does not wrap round to 0.
  EXPECT_EQ(parse_digits<uint8_t>("256"), none);
}

// Digits and exponent are judged together: 123456789e300 is 1.23456789e308 and fits, while e301
// goes to infinity. An exponent too long for a 64-bit integer must still give infinity and not an
// error.
TEST(ParseDecimal, FormsWordsAndRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"5180", 5180.0}, {"5180.0", 5180.0}, {"-67.00", -67.0}, {"+1.5", 1.5},  {".5", 0.5},
      {"5.", 5.0},      {"1e3", 1000.0},    {"2.5E-1", 0.25},  {"inf", inf},   {"-Infinity", -inf},
      {"-INF", -inf},   {"-0.5e+1", -5.0},
      {"1e999", inf},   {"-1e999", -inf},   {"1e-999", 0.0},   {"0.0000001e-400", 0.0},
      {"123456789e301", inf}, {"123456789e300", 1.23456789e308}, {"1e99999999999999999999", inf},
      {"4.9e-324", 4.9e-324}, {"1.7976931348623159e308", inf},
      {"", none},     {".", none},     {"e5", none},  {"1e", none},
      {"1e+", none},  {" 1", none},    {"1 ", none},  {"0x10", none},
      {"1,5", none},  {"nan(1)", none}, {"infinit", none}, {"+-1", none},
      {"1.2.3", none}, {"5180MHz", none}, {"inf ", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.in), c.want) << '"' << c.in << '"';
  // Underflow keeps the sign, as the text has it.
  EXPECT_TRUE(std::signbit(*parse_decimal("-1e-999")));
  // These words stay out of the table because NaN is not equal to itself, so a comparison with the
  // wanted value would fail.
  for (const char* word : {"NaN", "nAn", "-nan", "+NAN"}) {
    ASSERT_TRUE(parse_decimal(word).has_value()) << word;
    EXPECT_TRUE(std::isnan(*parse_decimal(word))) << word;
  }
}

}  // namespace
}  // namespace corvane
