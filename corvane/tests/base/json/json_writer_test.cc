/*
 * Pins the exact text the JSON writer produces, for single numbers and strings as well as for
 * whole documents. The two helpers run the functions that write into a string; the other tests
 * drive a JsonWriter through begin, key, value and end calls and compare str(). Fixed tables hold
 * the chosen forms, while seeded random input is checked by reading the output back with strtod
 * and nlohmann::json. Layout tests run the same calls in compact and indented mode.
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "utf8.h"
#include "util.h"

namespace corvane {
namespace {

// Starts from an empty string, so the result is the number's text and nothing else.
std::string num(double d) {
  std::string s;
  json_number_into(s, d);
  return s;
}

std::string esc(std::string_view in) {
  std::string s;
  json_escape_into(s, in);
  return s;
}

// A finite value has a decimal point in either form, so a reader takes it for a fraction and not
// an integer. The rows bracket the plain range: 9007199254740992.0 is written out but 1e16 gets an
// exponent, and 0.00001 is written out but -1.5e-7 is not. NaN and the infinities have no JSON
// form and become null.
TEST(JsonNumber, FormsTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-12.25, "-12.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      // Whole numbers and wall-clock times stay plain, never "1e+05".
      {100000.0, "100000.0"},
      {1700000000.25, "1700000000.25"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e-5, "0.00001"},
      // Beyond the plain range: exponent with a fraction on the mantissa.
      {1e16, "1.0e+16"},
      {1e300, "1.0e+300"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5.0e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {nan, "null"},
      {-nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.out) << c.in;
}

// Every finite double must read back as itself and look like a fraction.
TEST(JsonNumber, RoundTripsRandomDoubles) {
  // A fixed seed, so a failure comes back on the next run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Random bits and not random values: this spreads the samples over the whole range of
    // exponents and both signs, where a uniform range would give hardly any tiny numbers.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Bit patterns with the highest exponent are NaN or infinity, which are written as null and
    // cannot be read back.
    if (!std::isfinite(d)) continue;
    std::string s = num(d);
    ASSERT_TRUE(s.find('.') != std::string::npos) << s;
    double back = std::strtod(s.c_str(), nullptr);
    // Compares the bits, since == would let 0.0 pass for -0.0.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << s;
    ASSERT_EQ(nlohmann::json::parse(s).get<double>(), d) << s;
  }
}

TEST(JsonString, EscapesTable) {
  struct Case {
    // Strings with a length, as one row begins with a NUL byte.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain / text", "plain / text"},
      {"q\"b\\", "q\\\"b\\\\"},
      {std::string("\b\t\n\f\r", 5), "\\b\\t\\n\\f\\r"},
      {std::string("\0\x01\x1f\x0b", 4), "\\u0000\\u0001\\u001f\\u000b"},
      {"\x7f", "\x7f"},
      // Valid multi-byte text passes unchanged.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Invalid UTF-8: one U+FFFD per maximal invalid subsequence.
      {"x\xff", "x\xef\xbf\xbd"},
      {"\x80y", "\xef\xbf\xbdy"},
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},              // overlong NUL
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"a\xe2\x82", "a\xef\xbf\xbd"},                         // cut short at the end
      {"\xf0\x9f\x98z", "\xef\xbf\xbdz"},                       // cut short by a letter
  };
  // On the repair rows: e2 82 is the start of a valid sequence, so cut short it counts as one
  // error and gives one U+FFFD. In ed a0 80 the a0 may not follow ed, so no two bytes belong
  // together and each of the three gives its own.
  for (const auto& c : cases) EXPECT_EQ(esc(c.in), c.out) << c.in;
}

// Whatever bytes come in, the string is valid JSON and decodes to the
// repaired text.
TEST(JsonString, AnyBytesGiveValidJson) {
  std::mt19937 rng(11);
  // Quotes, control characters, lead bytes and continuation bytes, so that random picks often come
  // close to valid UTF-8 and break off at different places.
  const char alphabet[] = "a\"\\/\x01\x1f\x7f\x80\xbf\xc2\xc3\xa9\xe2\x82\xac\xed\xf0\x9f\xf4\xff\n";
  for (int i = 0; i < 5000; ++i) {
    std::string in;
    size_t len = rng() % 24;
    // The -1 leaves out the NUL that ends the literal. Lengths run from 0 to 23, so the empty
    // string comes up too.
    for (size_t k = 0; k < len; ++k) in.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    JsonWriter w;
    w.string(in);
    auto parsed = nlohmann::json::parse(w.str());
    // The escaper repairs text while it writes, and must agree with make_valid_utf8 on where each
    // replacement goes.
    ASSERT_EQ(parsed.get<std::string>(), make_valid_utf8(in)) << w.str();
  }
}

TEST(JsonWriter, KeysAreEscapedToo) {
  JsonWriter w;
  w.begin_object();
  w.member("k\"\n", "v");
  w.end_object();
  EXPECT_EQ(w.str(), "{\"k\\\"\\n\":\"v\"}");
}

TEST(JsonWriter, ValuesByType) {
  JsonWriter w;
  w.begin_array();
  // int8_t is a character type on common platforms; it must come out as a number and not as a
  // character.
  w.value(int8_t{-1});
  w.value(uint16_t{65535});
  w.value(std::numeric_limits<int64_t>::min());
  w.value(std::numeric_limits<uint64_t>::max());
  w.value(std::numeric_limits<uint32_t>::max());
  w.value(int32_t{-7});
  w.value(3.0f);
  w.value(true);
  w.value(std::optional<int32_t>{});
  w.value(std::optional<std::string>{"s"});
  w.value(std::vector<uint64_t>{});
  w.value(std::vector<int32_t>{-1, 2});
  // A literal converts to bool more readily than to a string class under the overload rules of
  // C++, so this pins that it is written as text and not as true.
  w.value("lit");
  w.value(std::string("str"));
  w.value(std::numeric_limits<double>::quiet_NaN());
  w.end_array();
  EXPECT_EQ(w.str(),
            "[-1,65535,-9223372036854775808,18446744073709551615,4294967295,-7,3.0,true,"
            "null,\"s\",[],[-1,2],\"lit\",\"str\",null]");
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
    // An empty optional keeps its member and writes null; the key is not dropped.
    w.member("y", std::optional<uint32_t>{});
    w.end_object();
    w.key("e");
    w.begin_object();
    w.end_object();
    w.key("rows");
    w.begin_array();
    w.begin_object();
    w.member("n", 1);
    w.end_object();
    // A vector handed over whole is laid out like an array written element by element, one element
    // to a line when indented.
    w.value(std::vector<int32_t>{2, 3});
    w.end_array();
    w.end_object();
    if (indented) {
      // Two spaces per level, empty containers closed on the same line, and no newline at the end.
      EXPECT_EQ(w.str(),
                "{\n"
                "  \"a\": 2.0,\n"
                "  \"l\": [],\n"
                "  \"o\": {\n"
                "    \"x\": true,\n"
                "    \"y\": null\n"
                "  },\n"
                "  \"e\": {},\n"
                "  \"rows\": [\n"
                "    {\n"
                "      \"n\": 1\n"
                "    },\n"
                "    [\n"
                "      2,\n"
                "      3\n"
                "    ]\n"
                "  ]\n"
                "}");
    } else {
      EXPECT_EQ(w.str(), "{\"a\":2.0,\"l\":[],\"o\":{\"x\":true,\"y\":null},\"e\":{},\"rows\":[{\"n\":1},[2,3]]}");
    }
  }
}

TEST(JsonWriter, ReusedBufferStartsEmpty) {
  // The writer may take over this string's storage, but none of its 1000 old characters may appear
  // in the output.
  std::string buffer(1000, 'x');
  JsonWriter w(true, std::move(buffer));
  w.begin_array();
  w.end_array();
  EXPECT_EQ(w.str(), "[]");
  EXPECT_TRUE(w.indented());
}

TEST(JsonWriter, TopLevelScalarsAndEmptyContainers) {
  for (bool indented : {false, true}) {
    JsonWriter a(indented);
    a.begin_array();
    a.end_array();
    EXPECT_EQ(a.str(), "[]");
    JsonWriter o(indented);
    o.begin_object();
    o.end_object();
    EXPECT_EQ(o.str(), "{}");
    JsonWriter n(indented);
    // A scalar needs no container around it, and the sign of zero survives.
    n.number(-0.0);
    EXPECT_EQ(n.str(), "-0.0");
  }
}

}  // namespace
}  // namespace corvane
