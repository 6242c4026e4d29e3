/*
 * Pins the exact text the JSON writer produces for numbers, strings and nested containers, in
 * compact and indented form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_writer.h"

namespace corvane {
namespace {

std::string num(double d) {
  std::string s;
  json_number_into(s, d);
  return s;
}

// Whole values keep a fraction, also in exponent form (1e300 gives 1.0e+300), and non-finite
// values, which JSON cannot express, turn into null.
TEST(JsonNumber, FormsTable) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {2.0, "2.0"},   {0.0, "0.0"},   {-0.0, "-0.0"},  {0.1, "0.1"},
      {1.5, "1.5"},   {-12.25, "-12.25"}, {1e300, "1.0e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.out) << c.in;
}

TEST(JsonWriter, EscapesAndRepairsStrings) {
  JsonWriter w;
  w.string("a\"b\\c\td\x1f/\xc3\xa9");
  EXPECT_EQ(w.str(), "\"a\\\"b\\\\c\\td\\u001f/\xc3\xa9\"");
  JsonWriter bad;
  // 0xc3 would open a two-byte sequence, but y cannot continue it. Each bad byte becomes its own
  // U+FFFD and y survives.
  bad.string("x\xff\xc3y");
  EXPECT_EQ(bad.str(), "\"x\xEF\xBF\xBD\xEF\xBF\xBDy\"");
}

TEST(JsonWriter, CompactAndIndented) {
  for (bool indented : {false, true}) {
    JsonWriter w(indented);
    w.begin_object();
    w.member("a", 2.0);
    w.key("l");
    w.begin_array();
    w.end_array();
    w.key("o");
    w.begin_object();
    w.member("x", true);
    // An empty optional still writes its key, with null as the value.
    w.member("y", std::optional<uint32_t>{});
    w.end_object();
    w.end_object();
    if (indented) {
      EXPECT_EQ(w.str(), "{\n  \"a\": 2.0,\n  \"l\": [],\n  \"o\": {\n    \"x\": true,\n    \"y\": null\n  }\n}");
    } else {
      EXPECT_EQ(w.str(), "{\"a\":2.0,\"l\":[],\"o\":{\"x\":true,\"y\":null}}");
    }
  }
}

}  // namespace
}  // namespace corvane
